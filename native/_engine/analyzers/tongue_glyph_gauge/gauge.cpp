#include "_engine/analyzers/tongue_glyph_gauge/gauge.h"

#include <algorithm>

#include "_engine/analyzers/tongue_glyph_gauge/script_audit.h"
#include "common/fingerprint.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/logging.h"
#include "common/module_globals.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::tongue_glyph {

namespace {

constexpr size_t kKeyDigits = 16;
constexpr int kConfidenceDigits = 4;

// Host objects that live as long as the module, bound while it loads.
struct ModuleState {
  ModuleGlobals globals;  // detect_langs, LangDetectException and the flag are read here at each use
  nb::object result_type;
  nb::str english;
  Logger logger;
};

HostOnce<ModuleState> state;

// LangDetectException is bound in both cases because the error handler of run_langdetect looks it
// up by name. Without the package it becomes Exception, while detect_langs stays unbound and the
// flag keeps detect away from it.
void probe_langdetect(nb::module_& module, const Logger& logger) {
  const auto langdetect = import_optional("langdetect", {"LangDetectException", "detect_langs"});
  if (langdetect) {
    module.attr("LangDetectException") = (*langdetect)[0];
    module.attr("detect_langs") = (*langdetect)[1];
  } else {
    module.attr("LangDetectException") = nb::handle(PyExc_Exception);
    logger.info(
        "langdetect not installed — multilingual detection disabled.  "
        "To enable: pip install 'velquora-engine-tessaron[multilingual]'");
  }
  module.attr("_LANGDETECT_AVAILABLE") = langdetect.has_value();
}

// The host patterns that script_audit.h tests code point by code point.
void define_tables(nb::module_& module) {
  nb::list zero_width;
  for (char32_t c : kZeroWidthChars) zero_width.append(from_text(TextView(&c, 1)));
  module.attr("_ZERO_WIDTH_CHARS") = nb::frozenset(zero_width);
  module.attr("_PRIVATE_USE_RE") = Regex(R"([\ue000-\uf8ff\U000f0000-\U000fffff])").pattern();
  module.attr("_CYRILLIC_RE") = Regex(R"([\u0400-\u04ff])").pattern();
  module.attr("_LATIN_ALPHA_RE") = Regex("[a-zA-Z]").pattern();
}

// The field order matters: results are built with positional arguments in run_langdetect and
// english_result.
nb::object define_result_record(nb::module_& module) {
  return define_record(
      module, "LanguageDetectionResult",
      {Field::required("language", "str"), Field::required("confidence", "float"),
       Field::required("is_english", "bool"), Field::required("is_adversarial_unicode", "bool"),
       Field::required("detector_available", "bool")},
      "Result of a single language-detection call.");
}

// The first 16 digits of the SHA-256 of the text's UTF-8, each lone
// surrogate kept in its own three-byte form (the host's "surrogatepass"):
// with replacement, texts that differ only in lone surrogates would share an
// entry and one would receive the other's answer. Every other text hashes
// exactly as its plain UTF-8.
nb::str cache_key(nb::handle text) {
  return from_ascii(hex_digits(text_sha256(text, LoneSurrogate::kOwnBytes), kKeyDigits));
}

// The text must stay alive for the whole call; detect passes its own copy, the module function the
// caller's str.
bool audit_unlocked_if_long(StoredText text) {
  return unlocked_if_long(text.size(), [text] { return has_adversarial_unicode(text); });
}

// Goes through the host object, so instance and subclass values win over the class defaults.
double tuning_value(nb::handle self, const char* name) { return as_double(nb::getattr(self, name)); }

// The host's float(value): numbers and numeric text alike.
double host_float(nb::handle value) {
  // The temporary float object lives to the end of the full expression, so its value is read
  // before it is released.
  return PyFloat_AS_DOUBLE(steal_or_raise(PyNumber_Float(value.ptr())).ptr());
}

}  // namespace

void load_module(nb::module_& module) {
  state.get([&] {
    const Logger logger = module_logger(module, "[TongueGlyphGauge] ");
    probe_langdetect(module, logger);
    define_tables(module);
    nb::object result_type = define_result_record(module);
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::name_error), result_type,
                       nb::str("en"), logger};
  });
}

bool adversarial_unicode_verdict(const nb::str& text) { return audit_unlocked_if_long(stored_text(text)); }

// The flag is copied here, so changing the module's flag later affects new gauges only. Inside the
// parentheses cache_size is the parameter, raised to the minimum before it reaches the field of
// the same name.
TongueGlyphGauge::TongueGlyphGauge(Py_ssize_t cache_size)
    : available(truthy(state->globals.get("_LANGDETECT_AVAILABLE"))),
      cache_size(std::max(cache_size, kMinCacheSize)) {}

nb::object TongueGlyphGauge::detect(nb::handle self, nb::handle text) {
  if (text.is_none()) return english_result(1.0, false);
  if (!nb::isinstance<nb::str>(text)) {
    raise_error(PyExc_TypeError, "detect() argument 'text' must be str or None, not %.200s", host_type_name(text));
  }
  // Blank texts return before the key is made, so they take no cache slot.
  if (is_blank(stored_text(text))) return english_result(1.0, false);

  // The key covers the raw text, so spacing and case variants have separate entries. The
  // thresholds are not part of it: a stored answer keeps those in force when it was computed.
  nb::str key = cache_key(text);
  // A hit returns the stored record itself and does not renew its place in the eviction order.
  if (nb::object hit = dict_lookup(cache, key); hit.is_valid()) return hit;

  const Text code_points = to_text(text);
  const size_t stripped_length = strip(code_points).size();
  // Audits the unstripped text, although the length test uses the stripped one.
  const bool adversarial = audit_unlocked_if_long(code_points);
  nb::object result;
  // Short texts give a detector too little to go on, hence the halfway confidence. With the
  // default of 20, 19 characters stop here and 20 go on.
  if (static_cast<double>(stripped_length) < tuning_value(self, "_MIN_DETECT_LENGTH")) {
    result = english_result(0.5, adversarial);
  } else if (available) {
    result = run_langdetect(self, text, adversarial);
  } else {
    result = english_result(1.0, adversarial);
  }
  return cache_and_return(key, result);
}

nb::object TongueGlyphGauge::run_langdetect(nb::handle self, nb::handle text, bool adversarial) const {
  // Any step of the attempt may raise, from the name lookup to the conversion of the probability;
  // the handler turns the errors it receives into an English answer so that detect still returns a
  // record.
  return on_exception(
      [&] {
        nb::object candidates = state->globals.get("detect_langs")(text);
        if (!truthy(candidates)) return english_result(1.0, adversarial);
        // langdetect lists its candidates by falling probability, so the first is the best.
        nb::object best = candidates[nb::int_(0)];
        nb::object code = best.attr("lang");
        const double confidence = host_float(best.attr("prob"));
        // An unsure guess is reported as English with the guess's own confidence: "fr" at 0.6
        // against the default 0.7 gives English at 0.6.
        if (confidence < tuning_value(self, "_MIN_CONFIDENCE")) return english_result(confidence, adversarial);
        // Rounding comes after the threshold test, so it cannot lift a value over the bound;
        // 0.857139 is stored as 0.8571.
        return state->result_type(code, round_to(confidence, kConfidenceDigits),
                                  code.equal(state->english), adversarial, true);
      },
      [&](nb::python_error& error) {
        // The detector's own exception is an expected outcome and stays silent; other errors are
        // logged first.
        if (!error.matches(state->globals.get("LangDetectException"))) {
          state->logger.warning("Unexpected error: %s", error.value());
        }
        return english_result(1.0, adversarial);
      });
}

nb::object TongueGlyphGauge::english_result(double confidence, bool adversarial) const {
  return state->result_type(state->english, confidence, true, adversarial, available);
}

// Dicts keep insertion order, so the first entry is the oldest one stored, and a full cache drops
// it before the new answer goes in. At the default capacity of 512, the 513th distinct text pushes
// out the first.
nb::object TongueGlyphGauge::cache_and_return(nb::handle key, nb::handle result) {
  if (PyDict_Size(cache.ptr()) >= cache_size) {
    Py_ssize_t position = 0;
    PyObject* oldest = nullptr;
    if (PyDict_Next(cache.ptr(), &position, &oldest, nullptr)) {
      nb::object held = nb::borrow(oldest);  // outlives its removal from the dict
      if (PyDict_DelItem(cache.ptr(), held.ptr()) != 0) throw nb::python_error();
    }
  }
  if (PyDict_SetItem(cache.ptr(), key.ptr(), result.ptr()) != 0) throw nb::python_error();
  // Hands back the record it was given, so detect can end with this call.
  return nb::borrow(result);
}

nb::dict TongueGlyphGauge::cache_stats() const {
  nb::dict stats;
  stats["size"] = PyDict_Size(cache.ptr());
  stats["capacity"] = cache_size;
  return stats;
}

}  // namespace vq::tongue_glyph
