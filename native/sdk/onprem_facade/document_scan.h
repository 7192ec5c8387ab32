// The facade's document scan: a batch of uploaded documents in, one report
// per document out, in input order. Scan all, flag the bad ones, continue.
//
// Each entry is a plain `dict` with "filename" (default "document") and
// "data" (default b""), the defaults applying when a value is missing or
// false. One DocumentRouter of the extraction module serves the whole batch;
// its extract() runs synchronously on the caller's event loop. A document
// whose extraction fails or whose text is blank is reported as skipped:
//
//   {"filename", "status": "skipped", "reason"}
//
// with the reason the ExtractionError's text, "extraction error: " and the
// text of any other Exception, or "no extractable text". Every other
// document is analysed by the engine as document content, in a session of
// its own ("doc-" and 12 hex digits of a fresh uuid4), and reported as
//
//   {"filename", "status": "scanned", "text", "chars", "result"}
//
// with the engine's result unchanged, or, when the engine's analysis raises
// an Exception, as skipped with the reason "analysis error: <exception type
// name>: <message>". The scan suspends only while the engine analyses a
// document.
//
// The whole call fails, returning nothing, on the engine guard, on an entry
// that is not exactly a dict (TypeError "each document must be a dict, not
// <type>"; AttributeError for None, as `None.get` fails), and on an
// exception outside the Exception family (cancellation, interruption, exit)
// during extraction or analysis.
#pragma once

#include <nanobind/nanobind.h>

#include "common/coroutine.h"

namespace vq::onprem_facade {

// The body of `SelfHostedTessaron.scan_documents(documents)`.
Step scan_documents(nb::handle self, nb::handle documents);

}  // namespace vq::onprem_facade
