#include "sdk/onprem_facade/facade.h"

#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"

namespace vq::onprem_facade {

using namespace nb::literals;

namespace {

// The separately installed development engine package, tried when this
// package lacks a module.
constexpr const char* kDevAnalyzerPackage = "velquora_tessaron.analyzers.";
constexpr const char* kDevEngineModule = "velquora_tessaron.tessaron";

// This package's modules, named while the facade loads.
struct PackageModules {
  nb::str engine_package;
  nb::str engine;
  nb::str analyzer_prefix;  // the analyzers package and its dot
  nb::str stage;
};
HostOnce<PackageModules> package_modules;

// The engine runs inside the application's own process and needs no account;
// it is told so by this key.
constexpr const char* kSelfHostedApiKey = "self-hosted";

// The engine's asset bundle ships inside the engine package as a directory
// holding `data` and `models`.
nb::object engine_asset_bundle() {
  nb::object files = host_attr("importlib.resources", "files");
  return files(package_modules->engine_package) / nb::str("assets");
}

void import_engine_classes(nb::object& engine_class, nb::object& config_class) {
  nb::object module = import_module_or(package_modules->engine, nb::str(kDevEngineModule));
  engine_class = import_name(module, "Tessaron");
  config_class = import_name(module, "TessaronConfig");
}

}  // namespace

void name_package_modules(nb::module_& module) {
  package_modules.get([&] {
    return PackageModules{sibling_name(module, ".._engine"), sibling_name(module, ".._engine.tessaron"),
                          nb::borrow<nb::str>(sibling_name(module, ".._engine.analyzers") + nb::str(".")),
                          sibling_name(module, ".runtime_kit_stage")};
  });
}

nb::object interned(const char* text) { return steal_or_raise(PyUnicode_InternFromString(text)); }

// The name is joined as host text, so any code point in it reaches the
// import and is refused there, as a name that neither package holds.
nb::object load_analyzer(nb::handle name) {
  nb::str leaf(name);
  return import_module_or(package_modules->analyzer_prefix + leaf, nb::str(kDevAnalyzerPackage) + leaf);
}

void construct(nb::handle self, nb::handle public_models_dir) {
  self.attr("_public_models_dir") = public_models_dir;
  self.attr("_assets_dir") = nb::none();
  self.attr("_engine") = nb::none();
  self.attr("_iam_validator") = nb::none();
}

nb::object require_engine(nb::handle self) {
  nb::object engine = self.attr("_engine");
  if (engine.is_none()) raise_error(PyExc_RuntimeError, kEngineGuardMessage);
  return engine;
}

// The engine is recorded only once its own start succeeded: an engine that
// failed to start must not answer later calls.
Step start(nb::handle self) {
  nb::object stage = import_module(package_modules->stage);
  nb::object assets_dir = stage.attr("assemble_assets_dir")(
      engine_asset_bundle(), "public_models_dir"_a = self.attr("_public_models_dir"));
  self.attr("_assets_dir") = assets_dir;

  nb::object engine_class, config_class;
  import_engine_classes(engine_class, config_class);
  nb::object config = config_class("api_key"_a = kSelfHostedApiKey, "assets_dir"_a = nb::str(assets_dir));
  nb::object engine = engine_class("config"_a = config);
  return Step::await(engine.attr("initialize")(), [self = nb::borrow(self), engine](nb::object) {
    self.attr("_engine") = engine;
    return Step::done(nb::none());
  });
}

Step forward(nb::handle self, const char* operation, nb::handle args, nb::handle kwargs) {
  nb::object engine = self.attr("_require_engine")();
  nb::object engine_operation = engine.attr(operation);
  return Step::forward(steal_or_raise(PyObject_Call(engine_operation.ptr(), args.ptr(), kwargs.ptr())));
}

// The engine reads its files from the directory being removed, so it is
// forgotten with it: later analysis meets the guard, not a crippled engine.
void shutdown(nb::handle self) {
  nb::object assets_dir = self.attr("_assets_dir");
  if (!assets_dir.is_none()) {
    import_module(package_modules->stage).attr("wipe")(assets_dir);
    self.attr("_assets_dir") = nb::none();
  }
  self.attr("_engine") = nb::none();
}

}  // namespace vq::onprem_facade
