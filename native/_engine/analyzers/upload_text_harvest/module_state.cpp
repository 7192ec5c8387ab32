/*
 * Fills the module's namespace at load and keeps access to it for the extraction code. The limits
 * become module attributes, and the helpers at the end read them back from there, so a rebound
 * limit takes effect at the next call. define_module_state has to run first, because the accessors
 * and the raising helper depend on the state it builds.
 */
#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"

#include "_engine/analyzers/upload_text_harvest/limits.h"
#include "common/host_cache.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/logging.h"
#include "common/records.h"

namespace vq::harvest {

namespace {

// What the module builds while it loads and keeps for the life of the
// process (common/host_cache.h).
struct ModuleState {
  ModuleGlobals globals;  // the limits and the module's own functions are read here at each use
  // Kept apart from the namespace, so raising and matching go on using one class even if the
  // module's ExtractionError name is rebound.
  nb::object error_type;
};

HostOnce<ModuleState> state;

void define_limits(nb::module_& m) {
  m.attr("MAX_FILE_BYTES") = kMaxFileBytes;
  m.attr("MAX_PDF_PAGES") = kMaxPdfPages;
  m.attr("MAX_ZIP_ENTRIES") = kMaxZipEntries;
  m.attr("MAX_ZIP_UNCOMPRESSED") = kMaxZipUncompressed;
  m.attr("EXTRACT_TIMEOUT_S") = kExtractTimeoutSeconds;
  m.attr("SUBPROCESS_TIMEOUT_S") = kSubprocessTimeoutSeconds;
  m.attr("MAX_TEXT_CHARS") = kMaxTextChars;
  m.attr("_RLIMIT_AS_BYTES") = kRlimitAddressSpaceBytes;
  m.attr("_RLIMIT_CPU_SECONDS") = kRlimitCpuSeconds;
  m.attr("_TEXT_TAG_SUFFIX") = kTextTagSuffix;
  m.attr("_PARA_TAG_SUFFIX") = kParaTagSuffix;
}

nb::object define_error_type(nb::module_& m) {
  nb::dict namespace_;
  namespace_["__doc__"] = "Raised when a document cannot be safely extracted (too big, malformed, bomb).";
  return vq::define_host_class(m, "ExtractionError", namespace_, nb::make_tuple(nb::handle(PyExc_Exception)));
}

void define_records(nb::module_& m) {
  define_record(m, "ExtractedDoc",
                {Field::required("filename", "str"), Field::required("ext", "str"),
                 Field::required("text", "str"), Field::required("chars", "int"),
                 Field::required("sha256", "str"), Field::required("origin_hint", "str")},
                "Result of extracting one document's text at the ingestion boundary.");
}

}  // namespace

void define_module_state(nb::module_& module) {
  // The state exists only once this lambda has returned, so nothing inside it may use
  // module_globals() or raise_extraction_error().
  state.get([&] {
    define_limits(module);
    module_logger(module);
    define_records(module);
    nb::object error_type = define_error_type(module);
    // The wait in extract_text.cpp looks this name up to recognise its own time-out.
    module.attr("_FuturesTimeout") = host_attr("concurrent.futures", "TimeoutError");
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::key_error), error_type};
  });
}

const ModuleGlobals& module_globals() { return state->globals; }

nb::handle extraction_error_type() { return state->error_type; }

void raise_extraction_error(nb::handle message) { raise_error(state->error_type.ptr(), message); }

nb::object lowered_extension(nb::handle path) {
  // The extension keeps its dot: "a/Report.PDF" gives ".pdf", while "README" and a bare ".txt"
  // give an empty string.
  nb::object parts = host_attr("os.path", "splitext")(path);
  return parts[1].attr("lower")();
}

nb::str supported_list() { return nb::borrow<nb::str>(nb::str(", ").attr("join")(module_globals().get("SUPPORTED"))); }

nb::object first_chars(nb::handle text, nb::handle count) { return text[nb::slice(nb::none(), count, nb::none())]; }

// With the default cap of 20000 characters this is 80000. Host integers keep the product exact
// however large a rebound cap is.
nb::object read_ahead_chars() { return module_globals().get("MAX_TEXT_CHARS") * nb::int_(4); }

}  // namespace vq::harvest
