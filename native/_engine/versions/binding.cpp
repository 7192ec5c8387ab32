// Release metadata of the package: data only.
#include <nanobind/nanobind.h>

#include "common/module_entry.h"

namespace nb = nanobind;

namespace vq::versions {
namespace {

// The project's version from pyproject.toml (CMakeLists.txt).
constexpr const char* kVersion = VQ_VERSION;
constexpr const char* kBuild = "stable.1";
constexpr const char* kReleaseDate = "2026-08-29";

// Each name becomes a key of FEATURES with the value True, so adding a line here is enough to
// publish a feature.
constexpr const char* kFeatures[] = {
    "multi_layer_detection",   "ml_learning",
    "openai_support",          "anthropic_support",
    "async_support",           "framework_integrations",
    "supply_chain_integrity",  "child_safety_protection",
    "adversarial_saturation",  "crescendo_trajectory_detection",
    "agent_identity_spoofing_detection", "deepseek_provider",
    "mistral_provider",        "perplexity_provider",
    "context_aware_scanning",
};

// Pairs of component name and version; a repeated component would keep only its last version in
// the dict.
constexpr const char* kModelVersions[][2] = {
    {"orchestrator", "3.0.0"},
    {"pattern_analyzer", "1.4.0"},
    {"semantic_analyzer", "1.1.0"},
    {"behavioral_analyzer", "1.1.0"},
    {"ml_inference_engine", "3.3.0"},
};

// The integers of the version's dot-separated pieces, through the host's int().
nb::tuple version_info(nb::str version) {
  // "1.2.3" gives (1, 2, 3). A piece that int() rejects, such as "3rc1", raises ValueError, and
  // since this runs during module loading the import would fail.
  nb::list parts;
  for (nb::handle piece : version.attr("split")(".")) parts.append(nb::int_(piece));
  return nb::tuple(parts);
}

}  // namespace
}  // namespace vq::versions

namespace release = vq::versions;

// Fills the module's attributes while it loads. Both version attributes come from the same string,
// so they cannot disagree.
VQ_MODULE(versions, m) {
  nb::str version(release::kVersion);
  m.attr("__version__") = version;
  m.attr("__version_info__") = release::version_info(version);
  m.attr("__build__") = release::kBuild;
  m.attr("__release_date__") = release::kReleaseDate;

  nb::dict features;
  for (const char* name : release::kFeatures) features[name] = true;
  m.attr("FEATURES") = features;

  nb::dict model_versions;
  for (const auto& [component, component_version] : release::kModelVersions) {
    model_versions[component] = component_version;
  }
  m.attr("MODEL_VERSIONS") = model_versions;

  // The types of the constants, declared as a Python module declares them.
  nb::dict annotations;
  annotations["__version__"] = "str";
  // Holds only while the version has exactly three pieces, because version_info returns one
  // integer for each piece.
  annotations["__version_info__"] = "tuple[int, int, int]";
  annotations["__build__"] = "str";
  annotations["__release_date__"] = "str";
  annotations["FEATURES"] = "dict[str, bool]";
  annotations["MODEL_VERSIONS"] = "dict[str, str]";
  // The keys above must match the attribute names set earlier; renaming a constant means changing
  // both places.
  m.attr("__annotations__") = annotations;
}
