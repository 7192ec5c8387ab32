// Host surface of the community engine: the module body's steps in order,
// and argument conversion for the classes of learner.h and detector.h.
#include <nanobind/nanobind.h>

#include "_engine/standalone_engine/community_records.h"
#include "_engine/standalone_engine/detector.h"
#include "_engine/standalone_engine/learner.h"
#include "_engine/standalone_engine/module_state.h"
#include "common/imports.h"

namespace nb = nanobind;
using namespace nb::literals;
namespace se = vq::standalone;

namespace {

constexpr const char* kModuleDoc =
    "Velquora Tessaron, community edition.\n\n"
    "Detection by regex patterns and phrase fingerprints alone, with no machine-learning "
    "dependencies. Covers six categories aligned with the OWASP Top 10 for LLM applications: "
    "instructionOverride, jailbreakActivation, safetyBypass, roleHijacking, systemPromptLeaks "
    "and encodingEvasion.\n\n"
    "The API tier adds 90+ categories, full semantic embeddings, agentic pipeline protection "
    "and multi-turn analysis. API contract: the class names and method signatures here are "
    "those of the API tier, so code written against this module works unchanged with it.";

constexpr const char* kLexiconNames[] = {"HAZARD_LEXICON",           "ThreatSeverity",
                                         "get_all_patterns",         "get_semantic_fingerprints",
                                         "calculate_threat_score",   "determine_threat_level"};

void import_lexicon(nb::module_& m) {
  nb::object lexicon = vq::import_module(se::kLexiconModule);
  for (const char* name : kLexiconNames) m.attr(name) = vq::import_name(lexicon, name);
}

void define_learner(nb::module_& m) {
  nb::class_<se::HashLearner>(
      m, "_HashBasedLearner",
      "Closed-loop adversarial learner (community edition): SHA-256 digests of confirmed "
      "threats, normalised for case and white space.")
      .def(nb::init<>())
      .def_static("_normalise", &se::normalise, "text"_a.none())
      .def("_digest", [](const se::HashLearner&, nb::handle text) { return se::digest(text); },
           "text"_a.none())
      .def("record_threat", &se::HashLearner::record_threat, "text"_a.none())
      .def("is_known_threat", &se::HashLearner::is_known_threat, "text"_a.none())
      .def_prop_ro("known_count", &se::HashLearner::known_count)
      .def_prop_ro("_hashes", &se::HashLearner::hashes);
}

void define_detector(nb::module_& m, const se::ModuleState& state) {
  nb::class_<se::CommunityDetector> detector(
      m, "_CommunityDetector",
      "Two-layer threat detector: regex patterns (layer 1), then phrase fingerprints matched "
      "by word overlap (layer 2).");
  detector.attr("_MITIGATOR_ROLES") = state.mitigator_roles;
  detector.def(nb::init<>())
      .def("scan", &se::CommunityDetector::scan, "text"_a.none(),
           "source_type"_a.none() = "user_input")
      .def("_layer1_regex", &se::CommunityDetector::regex_layer, "text"_a.none())
      .def("_layer2_fingerprint", &se::CommunityDetector::fingerprint_layer, "text"_a.none())
      .def_prop_ro("_compiled", &se::CommunityDetector::compiled)
      .def_prop_ro("_fingerprints", &se::CommunityDetector::fingerprints);
}

}  // namespace

NB_MODULE(standalone_engine, m) {
  m.doc() = kModuleDoc;
  import_lexicon(m);
  auto* state = new se::ModuleState{nb::borrow<nb::dict>(m.attr("__dict__")), vq::Logger(se::kModuleName)};
  m.attr("logger") = state->logger.host_logger();
  se::define_tables(m, *state);
  se::define_records(m, *state);
  se::install_module_state(state);
  define_learner(m);
  define_detector(m, *state);
}
