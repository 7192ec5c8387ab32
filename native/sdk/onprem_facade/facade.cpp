#include "sdk/onprem_facade/facade.h"

#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "common/call_shape.h"
#include "common/coroutine.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "sdk/onprem_facade/document_scan.h"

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

// ---- forwarding -------------------------------------------------------------

nb::object call(nb::handle callable, nb::handle args, nb::handle kwargs) {
  return steal_or_raise(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// A coroutine that, when awaited, passes the guard, calls the engine's
// `operation` with `args` and `kwargs`, and awaits what it returns.
nb::object forwarding_coroutine(const char* operation, nb::handle self, nb::tuple args,
                                nb::dict kwargs) {
  const std::string qualname = std::string("SelfHostedTessaron.") + operation;
  return make_coroutine(
      [operation = std::string(operation), self = nb::borrow(self), args, kwargs]() {
        nb::object engine = self.attr("_require_engine")();
        return Step::forward(call(engine.attr(operation.c_str()), args, kwargs));
      },
      qualname.c_str());
}

void import_engine_classes(nb::object& engine_class, nb::object& config_class) {
  nb::object module = import_module_or(package_modules->engine, nb::str(kDevEngineModule));
  engine_class = import_name(module, "Tessaron");
  config_class = import_name(module, "TessaronConfig");
}

// Stages the directory, creates the engine on it and awaits the engine's own
// start. The engine is recorded only once that start succeeded: an engine
// that failed to start must not answer later calls.
Step start(nb::object self) {
  nb::object stage = import_module(package_modules->stage);
  nb::object assets_dir = stage.attr("assemble_assets_dir")(
      engine_asset_bundle(), "public_models_dir"_a = self.attr("_public_models_dir"));
  self.attr("_assets_dir") = assets_dir;

  nb::object engine_class, config_class;
  import_engine_classes(engine_class, config_class);
  nb::object config = config_class("api_key"_a = kSelfHostedApiKey, "assets_dir"_a = nb::str(assets_dir));
  nb::object engine = engine_class("config"_a = config);
  return Step::await(engine.attr("initialize")(), [self, engine](nb::object) {
    self.attr("_engine") = engine;
    return Step::done(nb::none());
  });
}

// ---- call shapes of the methods that bind their own arguments ---------------

const CallShape kInitializeShape{.qualname = "SelfHostedTessaron.initialize"};
// analyze(self, text, **kwargs)
const CallShape kAnalyzeShape{.qualname = "SelfHostedTessaron.analyze",
                              .positional = {"text"},
                              .required = 1,
                              .collects_keywords = true};
// analyze_response(self, **kwargs)
const CallShape kAnalyzeResponseShape{.qualname = "SelfHostedTessaron.analyze_response",
                                      .collects_keywords = true};
const CallShape kScanDocumentsShape{
    .qualname = "SelfHostedTessaron.scan_documents", .positional = {"documents"}, .required = 1};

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
  if (engine.is_none()) throw nb::builtin_exception(nb::exception_type::runtime_error, kEngineGuardMessage);
  return engine;
}

nb::object initialize(nb::handle self, nb::args args, nb::kwargs kwargs) {
  kInitializeShape.bind(args, kwargs);
  return make_coroutine([self = nb::borrow(self)]() { return start(self); },
                        kInitializeShape.qualname.c_str());
}

// The engine receives the text by position, whichever way it came.
nb::object analyze(nb::handle self, nb::args args, nb::kwargs kwargs) {
  std::vector<nb::object> bound = kAnalyzeShape.bind(args, kwargs);
  return forwarding_coroutine("analyze", self, nb::make_tuple(bound[0]), nb::borrow<nb::dict>(bound[1]));
}

nb::object analyze_response(nb::handle self, nb::args args, nb::kwargs kwargs) {
  nb::object options = kAnalyzeResponseShape.bind(args, kwargs)[0];
  return forwarding_coroutine("analyze_response", self, nb::tuple(), nb::borrow<nb::dict>(options));
}

nb::object forward_any(const char* operation, nb::handle self, nb::args args, nb::kwargs kwargs) {
  return forwarding_coroutine(operation, self, args, kwargs);
}

nb::object scan_documents(nb::handle self, nb::args args, nb::kwargs kwargs) {
  nb::object documents = kScanDocumentsShape.bind(args, kwargs)[0];
  return make_coroutine(
      [self = nb::borrow(self), documents]() { return scan_documents_body(self, documents); },
      kScanDocumentsShape.qualname.c_str());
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
