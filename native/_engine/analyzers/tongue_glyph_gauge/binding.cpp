// Host surface of the language and script gauge; the logic lives in gauge.cpp
// and script_audit.cpp.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/tongue_glyph_gauge/gauge.h"
#include "common/gc_slots.h"
#include "common/host_class.h"
#include "common/module_entry.h"

namespace nb = nanobind;
using namespace nb::literals;
using tongue_glyph_gauge::TongueGlyphGauge;

VQ_MODULE(tongue_glyph_gauge, m) {
  tongue_glyph_gauge::load_module(m);

  vq::define_function(m, "_has_adversarial_unicode", &tongue_glyph_gauge::adversarial_unicode_verdict,
                      "True when the text shows invisible or private-use characters, or mixes "
                      "Cyrillic and Latin letters in a short string.",
                      "text"_a);

  nb::class_<TongueGlyphGauge> gauge(m, "TongueGlyphGauge", nb::dynamic_attr(),
                                     nb::type_slots(vq::gc_slots<TongueGlyphGauge>()),
                                     "Language identification with a bounded answer cache.");
  gauge.attr("_MIN_DETECT_LENGTH") = 20;
  gauge.attr("_MIN_CONFIDENCE") = 0.7;
  gauge.def(nb::init<Py_ssize_t>(), "cache_size"_a = tongue_glyph_gauge::kDefaultCacheSize)
      .def_rw("_available", &TongueGlyphGauge::available)
      .def_rw("_cache", &TongueGlyphGauge::cache)
      .def_rw("_cache_size", &TongueGlyphGauge::cache_size)
      .def_prop_ro("available", [](const TongueGlyphGauge& self) { return self.available; },
                   "True when langdetect is installed and functional.")
      .def(
          "detect",
          [](nb::pointer_and_handle<TongueGlyphGauge> self, nb::handle text) {
            return self.p->detect(self.h, text);
          },
          nb::sig("def detect(self, text: str | None) -> LanguageDetectionResult"), "text"_a.none())
      .def("cache_stats", &TongueGlyphGauge::cache_stats,
           nb::sig("def cache_stats(self) -> dict[str, int]"))
      .def(
          "_run_langdetect",
          [](nb::pointer_and_handle<TongueGlyphGauge> self, const nb::str& text, bool adversarial) {
            return self.p->run_langdetect(self.h, text, adversarial);
          },
          "text"_a, "adversarial"_a)
      .def("_english_result", &TongueGlyphGauge::english_result, "confidence"_a = 1.0,
           "adversarial"_a = false)
      .def("_cache_and_return", &TongueGlyphGauge::cache_and_return, "key"_a, "result"_a);
}
