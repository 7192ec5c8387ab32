// Tells the engine whether a text is genuine natural language other than
// English, and whether it carries adversarial Unicode (script_audit.h). The
// engine runs its multilingual semantic layer only when the answer is
// non-English and free of adversarial Unicode.
//
// Whenever the detection is uncertain the answer is English, so the
// engine's established layers take the text unchanged: a blank or short
// text, a low-confidence candidate, a missing langdetect and every library
// error all give "en".
//
// Answers are cached per instance under the first 16 hexadecimal digits of
// the SHA-256 of the text as passed; no raw text is kept. The bytes hashed
// are the text's UTF-8 with lone surrogates kept as their own three-byte
// forms, so texts that differ only in lone surrogates get entries of their
// own (with replacement they would share one, and one text would receive
// another's answer). The cache is a host dict in insertion order: a hit hands
// out the stored record itself and keeps its place; a full cache drops its
// oldest entry for each new one. Each single step on the dict is whole under
// the interpreter lock, and no lock spans a call, so concurrent callers may
// detect a text twice or overshoot the capacity by a few entries.
//
// langdetect is probed when the module loads. `detect_langs` and
// `LangDetectException` are read from the module's namespace at each use, so
// rebinding either takes effect at once.
//
// Cost per call past the blank check: one SHA-256 over the text's UTF-8,
// encoded from the string's own storage as it is hashed, and a dict look-up;
// on a miss, one copy of the text's code points, one pass for the
// adversarial test and, for texts of 20 or more stripped code points, one
// langdetect call. A long text is hashed and audited without the interpreter
// lock (common/unlocked.h).
#pragma once

#include <nanobind/nanobind.h>

namespace vq::tongue_glyph {

namespace nb = nanobind;

inline constexpr Py_ssize_t kMinCacheSize = 16;

// Probes langdetect (logging one line when it is missing), then makes the
// module's tables and its record type; call once at load.
void load_module(nb::module_& module);

// The host function `_has_adversarial_unicode`; never raises for a str.
bool adversarial_unicode_verdict(const nb::str& text);

class TongueGlyphGauge {
 public:
  // Copies the module flag _LANGDETECT_AVAILABLE; capacity is at least 16.
  explicit TongueGlyphGauge(Py_ssize_t cache_size);

  // The answer for `text`, a str or None. `self` is the host object, read
  // for the tuning constants. Never raises for a str: every error degrades
  // to English. TypeError for anything that is neither str nor None.
  nb::object detect(nb::handle self, nb::handle text);

  // Asks langdetect and applies the confidence limit. LangDetectException
  // gives English silently; any other error of the Exception family gives
  // English after a warning.
  nb::object run_langdetect(nb::handle self, nb::handle text, bool adversarial) const;

  // A new English record carrying `confidence`.
  nb::object english_result(double confidence, bool adversarial) const;

  // Stores `result` under `key`, first dropping the oldest entry of a full
  // cache; returns `result`.
  nb::object cache_and_return(nb::handle key, nb::handle result);

  // {"size": entries held, "capacity": cache size}.
  nb::dict cache_stats() const;

  // The host's cycle collection reaches the cached answers, so a cycle
  // through the cache (which callers may fill) is freed.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(cache.ptr());
    return 0;
  }
  void clear() { cache = nb::dict(); }

  bool available;
  nb::dict cache;
  Py_ssize_t cache_size;
};

}  // namespace vq::tongue_glyph
