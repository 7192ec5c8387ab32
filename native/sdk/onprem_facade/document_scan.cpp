#include "sdk/onprem_facade/document_scan.h"

#include <memory>

#include "common/host_ops.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"
#include "common/text.h"
#include "sdk/onprem_facade/facade.h"

namespace vq::onprem_facade {

using namespace nb::literals;

namespace {

constexpr const char* kExtractionModule = "upload_text_harvest";
constexpr const char* kDefaultFilename = "document";
constexpr const char* kBlankReason = "no extractable text";
constexpr const char* kOtherErrorPrefix = "extraction error: ";
constexpr const char* kAnalysisErrorPrefix = "analysis error: ";
constexpr const char* kSessionPrefix = "doc-";
constexpr int kSessionHexDigits = 12;

// What one call keeps between documents. The continuation that resumes the
// walk after the engine's answer shares it.
struct DocumentWalk {
  nb::object uuid;
  nb::object engine;
  nb::object extraction_module;
  nb::object router;
  nb::object entries;  // the iterator over the caller's documents
  nb::list reports;
  nb::object filename_key = interned("filename");
  nb::object data_key = interned("data");
  nb::object extract_name = interned("extract");
};

// The next document entry, or an invalid object when the documents ran out.
nb::object next_entry(DocumentWalk& walk) {
  PyObject* entry = PyIter_Next(walk.entries.ptr());
  if (entry == nullptr && PyErr_Occurred()) throw nb::python_error();
  return nb::steal(entry);
}

// Only a plain dict is an entry; a derived map could answer lookups its own
// way, so it is refused rather than half trusted.
void require_plain_dict(nb::handle entry) {
  if (entry.is_none()) raise_error(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
  as_exact_dict(entry, "each document");
}

// `entry.get(key) or fallback`. The value is held before its truth test,
// which runs the caller's code and may drop the entry's reference to it.
nb::object value_or(nb::handle entry, nb::handle key, nb::object fallback) {
  nb::object value = dict_lookup(entry, key);
  return value.is_valid() && truthy(value) ? value : fallback;
}

// The router's ExtractedDoc, or an invalid object with `reason` set when the
// extraction failed in a way the batch outlives. Cancellation, interruption
// and exit are not such failures and propagate. Refusals are common in a
// hostile batch, so they are read from the host's error state directly
// rather than thrown and caught as C++ exceptions.
nb::object extract(DocumentWalk& walk, nb::handle data, nb::handle filename, nb::object& reason) {
  PyObject* arguments[] = {walk.router.ptr(), data.ptr(), filename.ptr()};
  PyObject* extracted = PyObject_VectorcallMethod(walk.extract_name.ptr(), arguments, 3, nullptr);
  if (extracted != nullptr) return nb::steal(extracted);

  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  nb::object error_type = nb::steal(type), error = nb::steal(value), trace = nb::steal(traceback);
  nb::object extraction_error = walk.extraction_module.attr("ExtractionError");
  if (PyErr_GivenExceptionMatches(error_type.ptr(), extraction_error.ptr())) {
    reason = nb::str(error);
  } else if (PyErr_GivenExceptionMatches(error_type.ptr(), PyExc_Exception)) {
    reason = nb::str(kOtherErrorPrefix) + nb::str(error);
  } else {
    PyErr_Restore(error_type.release().ptr(), error.release().ptr(), trace.release().ptr());
    throw nb::python_error();
  }
  return nb::object();
}

// "analysis error: <type>: <message>" for an engine failure of the
// `Exception` family; anything else (cancellation, interruption, exit) is
// rethrown and ends the scan.
nb::object analysis_failure_reason(nb::python_error& error) {
  if (!error.matches(PyExc_Exception)) throw error;
  nb::handle type = error.type();
  return nb::str("{}{}: {}").format(kAnalysisErrorPrefix, type.attr("__name__"), error.value());
}

// A session of its own for every document, so that nothing one document
// says carries over into the judgement of the next.
nb::dict document_context(DocumentWalk& walk) {
  nb::object hex = walk.uuid.attr("uuid4")().attr("hex");
  nb::dict context;
  context["source_type"] = "document";
  context["session_id"] = nb::str(kSessionPrefix) + hex[nb::slice(0, kSessionHexDigits)];
  return context;
}

nb::dict skipped(nb::handle filename, nb::handle reason) {
  nb::dict report;
  report["filename"] = filename;
  report["status"] = "skipped";
  report["reason"] = reason;
  return report;
}

nb::dict scanned(nb::handle filename, nb::handle text, nb::handle chars, nb::handle result) {
  nb::dict report;
  report["filename"] = filename;
  report["status"] = "scanned";
  report["text"] = text;
  report["chars"] = chars;
  report["result"] = result;
  return report;
}

// Extracts documents until one has text for the engine, and suspends while
// the engine analyses it; the continuation resumes here with the next one.
Step continue_walk(const std::shared_ptr<DocumentWalk>& walk) {
  for (nb::object entry = next_entry(*walk); entry.is_valid(); entry = next_entry(*walk)) {
    require_plain_dict(entry);
    nb::object filename = value_or(entry, walk->filename_key, nb::str(kDefaultFilename));
    nb::object data = value_or(entry, walk->data_key, nb::bytes("", 0));

    nb::object reason;
    nb::object extracted = extract(*walk, data, filename, reason);
    if (!extracted.is_valid()) {
      walk->reports.append(skipped(filename, reason));
      continue;
    }
    nb::object text = extracted.attr("text");
    if (is_blank_value(text)) {
      walk->reports.append(skipped(filename, nb::str(kBlankReason)));
      continue;
    }
    nb::object chars = extracted.attr("chars");
    // The engine failing on one document skips that document, like a failed
    // extraction, whether the call itself raised or the awaited analysis did.
    nb::object analysis = on_exception(
        [&] { return walk->engine.attr("analyze")(text, "context"_a = document_context(*walk)); },
        [&](nb::python_error& error) {
          walk->reports.append(skipped(filename, analysis_failure_reason(error)));
          return nb::object();
        });
    if (!analysis.is_valid()) continue;
    return Step::await_or_recover(
        analysis,
        [walk, filename, text, chars](nb::object result) {
          walk->reports.append(scanned(filename, text, chars, result));
          return continue_walk(walk);
        },
        [walk, filename](nb::python_error& error) {
          walk->reports.append(skipped(filename, analysis_failure_reason(error)));
          return continue_walk(walk);
        });
  }
  return Step::done(walk->reports);
}

}  // namespace

Step scan_documents(nb::handle self, nb::handle documents) {
  auto walk = std::make_shared<DocumentWalk>();
  walk->uuid = host_module("uuid");
  walk->engine = self.attr("_require_engine")();
  walk->extraction_module = load_analyzer(nb::str(kExtractionModule));
  walk->router = walk->extraction_module.attr("DocumentRouter")();
  walk->entries = nb::iter(documents);
  return continue_walk(walk);
}

}  // namespace vq::onprem_facade
