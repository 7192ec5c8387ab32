// Host surface of the language and script gauge; the logic lives in gauge.cpp
// and script_audit.cpp.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/tongue_glyph_gauge/gauge.h"
#include "common/gc_slots.h"
#include "common/host_class.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
using vq::tongue_glyph::TongueGlyphGauge;

VQ_MODULE(tongue_glyph_gauge, m) {
  // Must come before any gauge is built: the constructor reads the langdetect flag through the
  // state this call sets up.
  vq::tongue_glyph::load_module(m);

  vq::define_function<"def _has_adversarial_unicode(text: str) -> bool">(
      m, &vq::tongue_glyph::adversarial_unicode_verdict,
      "True when the text shows invisible or private-use characters, or mixes "
      "Cyrillic and Latin letters in a short string.");

  // Dynamic attributes let a single instance carry its own thresholds over the class defaults
  // below.
  nb::class_<TongueGlyphGauge> gauge(m, "TongueGlyphGauge", nb::dynamic_attr(),
                                     nb::type_slots(vq::gc_slots<TongueGlyphGauge>()),
                                     "Language identification with a bounded answer cache.");
  // Plain class attributes, looked up through the instance at each use, so a value set on a
  // subclass or instance takes effect at the next uncached detection.
  gauge.attr("_MIN_DETECT_LENGTH") = 20;
  gauge.attr("_MIN_CONFIDENCE") = 0.7;
  vq::def<"def __init__(self, cache_size: int = 512) -> None">(gauge, nb::init<Py_ssize_t>());
  // Writable from the host: clearing _available makes later uncached texts skip langdetect.
  gauge.def_rw("_available", &TongueGlyphGauge::available)
      .def_rw("_cache", &TongueGlyphGauge::cache)
      .def_rw("_cache_size", &TongueGlyphGauge::cache_size)
      .def_prop_ro("available", [](const TongueGlyphGauge& self) { return self.available; },
                   "True when langdetect is installed and functional.");
  // The handle goes along with the C++ pointer because the thresholds are host attributes. The
  // steps inside detect are direct C++ calls, so a host override of _run_langdetect or
  // _cache_and_return does not change what detect does.
  vq::def<"def detect(self, text: str | None) -> LanguageDetectionResult">(
      gauge, [](nb::pointer_and_handle<TongueGlyphGauge> self, nb::handle text) { return self.p->detect(self.h, text); });
  vq::def<"def cache_stats(self) -> dict[str, int]">(gauge, &TongueGlyphGauge::cache_stats);
  vq::def<"def _run_langdetect(self, text: str, adversarial: bool) -> LanguageDetectionResult">(
      gauge, [](nb::pointer_and_handle<TongueGlyphGauge> self, nb::handle text, bool adversarial) {
        return self.p->run_langdetect(self.h, text, adversarial);
      });
  // The defaults describe a confident English answer with a clean script audit.
  vq::def<"def _english_result(self, confidence: float = 1.0, adversarial: bool = False) -> LanguageDetectionResult">(
      gauge, &TongueGlyphGauge::english_result);
  vq::def<"def _cache_and_return(self, key: str, result: LanguageDetectionResult) -> LanguageDetectionResult">(
      gauge, &TongueGlyphGauge::cache_and_return);
}
