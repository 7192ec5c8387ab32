// upload_text_harvest: untrusted documents in, bounded plain text out.
//
// The ingestion boundary of a pipeline that takes in documents on its own.
// `DocumentRouter::extract` refuses empty, oversized and unsupported documents,
// writes the bytes to a private temporary file and has its text extracted in
// a short-lived child interpreter under an address-space and a CPU-time limit
// (or, where the host has no POSIX resource limits, in this process under a
// time budget). The parsers behind it fail by raising; what remains is denial
// of service, which the size caps, the page and archive guards, the budget and
// the child's limits bound. Document bytes and text are never logged.
//
// Every refusal, and every failure that the child reports, is one host
// exception type, ExtractionError. In process, an extractor's own exception
// reaches the caller unchanged.
//
// The limits are module attributes read at every use, so rebinding one (as
// the tests do) takes effect at once. All functions here need the
// interpreter lock: their work is calls into host parsers and host objects.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/upload_text_harvest/office_parts.h"
#include "common/module_globals.h"

namespace vq::harvest {

namespace nb = nanobind;

// ---- Module state (module_state.cpp) -------------------------------------

// Binds the limits, the logger, ExtractedDoc and ExtractionError on `module`
// and keeps its namespace, so that later reads see rebinds.
void define_module_state(nb::module_& module);

// The module's globals, read at each use; KeyError for a name it does not
// bind.
const ModuleGlobals& module_globals();

nb::handle extraction_error_type();
[[noreturn]] void raise_extraction_error(nb::handle message);

// os.path.splitext(path)[1].lower(): "" when there is no extension, and a
// leading dot of the last component does not start one.
nb::object lowered_extension(nb::handle path);

// ", ".join(SUPPORTED), for the unsupported-type messages.
nb::str supported_list();

// text[:count]: slicing counts code points, never bytes.
nb::object first_chars(nb::handle text, nb::handle count);

// MAX_TEXT_CHARS * 4, a host int: how far an extractor reads, enough for
// the driver's cut with room to spare.
nb::object read_ahead_chars();

// ---- Driver and simple extractors (extract_text.cpp) ---------------------

// The file's text, at most MAX_TEXT_CHARS characters. The extractor is picked
// by extension from _EXTRACTORS and runs on a one-worker pool for at most
// EXTRACT_TIMEOUT_S seconds. Raises ExtractionError for an unsupported type,
// a file over MAX_FILE_BYTES or an exceeded budget; the extractor's and the
// file system's own exceptions pass unchanged.
nb::object extract_text(nb::handle path);

// Plain text: at most 4 * MAX_TEXT_CHARS + 1 characters are ever read.
nb::object extract_txt(nb::handle path);
// RTF through striprtf, imported on first use; converts the whole file.
nb::object extract_rtf(nb::handle path);

// Binds _EXTRACTORS and SUPPORTED; the extractors must already be defined.
void define_format_table(nb::module_& module);

// ---- PDF (pdf.cpp) --------------------------------------------------------

// Page texts joined by "\n", through pypdf (imported on first use). Refuses
// more than MAX_PDF_PAGES pages before reading any page, and stops after the
// page that takes the text over 4 * MAX_TEXT_CHARS characters.
nb::object extract_pdf(nb::handle path);

// ---- Office documents (ooxml.cpp) ----------------------------------------

// Refuses an open zip archive with more than MAX_ZIP_ENTRIES entries, then
// one whose declared uncompressed sizes sum to more than MAX_ZIP_UNCOMPRESSED.
void guard_zip(nb::handle zip_file);

// Text of the "}t" elements of every member that `part_predicate` accepts,
// parsed by defusedxml (no entity declarations, no external references);
// with `mark_paras`, a "\n" before each "}p" paragraph. Each member ends with
// "\n"; reading stops after the member that takes the text over
// 4 * MAX_TEXT_CHARS characters. Unreadable or unparsable members are skipped.
nb::object extract_ooxml(nb::handle path, nb::handle part_predicate, bool mark_paras);

// The text of a document of `format`, from the members that carry it
// (office_parts.h); paragraph marks for word processing only.
nb::object extract_office(OfficeFormat format, nb::handle path);

// ---- Child process (child.cpp) -------------------------------------------

// A new pre-execution hook that sets the child's address-space and CPU-time
// limits (soft = hard), or None where the host has no POSIX resource limits.
nb::object posix_rlimits();

// The parent side: runs the child entry on `tmp_path` and returns its text.
// Without a hook, extract_text runs in this process instead.
nb::object run_subprocess(nb::handle timeout, nb::handle tmp_path);

// The child side: argv is [program, path]. Prints one JSON result line and
// returns the exit status (0 after success, 1 after failure).
int child_main(nb::handle argv);

// ---- Router (router.cpp) --------------------------------------------------

struct DocumentRouter {
  // Kill time-out of the child in seconds, as the caller passed it.
  nb::object timeout;

  // Cycle collection (common/gc_slots.h).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(timeout.ptr());
    return 0;
  }
  void clear() { timeout = nb::none(); }
};

// The router's extract: refusals, digest, private temporary file, extraction
// through `self._run_subprocess`, cut and ExtractedDoc. The file is removed
// whatever happens.
nb::object router_extract(nb::handle self, nb::handle data, nb::handle filename);

}  // namespace vq::harvest
