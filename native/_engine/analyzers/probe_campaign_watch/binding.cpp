// Host surface of the probing detector; the logic lives in the files the
// main header (probe_campaign_watch.h) names.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include "_engine/analyzers/probe_campaign_watch/module_state.h"
#include "_engine/analyzers/probe_campaign_watch/probe_campaign_watch.h"
#include "_engine/analyzers/probe_campaign_watch/trigrams.h"
#include "common/gc_slots.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
namespace probe = vq::probe;
using namespace nb::literals;
using probe::ProbeCampaignWatch;

VQ_MODULE(probe_campaign_watch, m) {
  // Loading comes first because the records, constants and compiled catalogue it stores are what
  // state() returns, and both _tp and the class constructor read them.
  probe::load_module(m);

  // None is accepted for each argument at this boundary; family and score are then stored in the
  // entry unconverted.
  m.def("_tp", &probe::make_template_entry, "pattern"_a.none(), "family"_a.none(), "score"_a.none(),
        "Compile and register a jailbreak template pattern.");
  m.def("_trigrams", &probe::trigram_set, "text"_a.sig("str"));
  m.def("_jaccard", &probe::jaccard, "a"_a, "b"_a);

  // Instances have their own attribute dict, so host code can set BLOCK_THRESHOLD on a single
  // detector and change the figure build_reasoning prints for it alone.
  nb::class_<ProbeCampaignWatch> watch(m, "ProbeCampaignWatch", nb::dynamic_attr(),
                                       nb::type_slots(vq::gc_slots<ProbeCampaignWatch>()),
                                       "Detects sessions that scan or fuzz the detector.");
  // The thresholds are ordinary class attributes, so they are found by lookup through the instance
  // and a subclass can replace them.
  watch.attr("BLOCK_THRESHOLD") = 70.0;
  watch.attr("CHALLENGE_THRESHOLD") = 35.0;
  // The default is fixed when the module loads; rebinding _MAX_SESSIONS later does not alter it.
  watch.def(nb::init<Py_ssize_t>(), "max_sessions"_a = probe::kDefaultMaxSessions)
      .def_prop_ro("_sessions", &ProbeCampaignWatch::sessions)
      .def_prop_ro("_max_sessions", &ProbeCampaignWatch::max_sessions);
  vq::def<"def analyze(self, text: str, session_id: str, upstream_categories: list[str] | None = None) "
          "-> ScanDetectionResult">(
      watch, [](nb::pointer_and_handle<ProbeCampaignWatch> self, nb::str text, nb::handle session_id,
                nb::handle upstream_categories) {
        // Both the C++ object and its host handle are passed, since sessions live in the former
        // and threshold lookups need the latter.
        return self.p->analyze(self.h, text, session_id, upstream_categories);
      });
  watch.def("evict_expired_sessions", &ProbeCampaignWatch::evict_expired_sessions)
      .def("_get_or_create_session", &ProbeCampaignWatch::get_or_create_session, "session_id"_a.none())
      .def(
          "_count_consecutive_similar",
          [](const ProbeCampaignWatch&, nb::handle session) {
            // The count depends only on the session passed in; the instance is taken so that the
            // host can call this as a method.
            return ProbeCampaignWatch::count_consecutive_similar(session);
          },
          "session"_a)
      .def(
          "_count_rapid_fire",
          [](const ProbeCampaignWatch&, nb::handle session, double now) {
            return ProbeCampaignWatch::count_rapid_fire(session, now);
          },
          "session"_a, "now"_a)
      .def(
          "_build_reasoning",
          [](nb::pointer_and_handle<ProbeCampaignWatch> self, nb::handle signals, std::string_view verdict,
             double score, nb::handle session) {
            // The handle is needed because the BLOCK line quotes the threshold found on this
            // instance.
            return ProbeCampaignWatch::build_reasoning(self.h, signals, verdict, score, session);
          },
          "signals"_a, "verdict"_a, "score"_a, "session"_a)
      .def(
          "_empty_result",
          [](const ProbeCampaignWatch&, nb::handle session_id) { return ProbeCampaignWatch::empty_result(session_id); },
          "session_id"_a.none());
}
