// SelfHostedTessaron: the application's entry to the self-hosted engine.
//
// Life cycle: construct (records the optional public model directory), await
// `initialize()` (stages a private assets directory, creates the engine on it
// and awaits the engine's own start), await the analysis operations, call
// `shutdown()` (removes the assets directory and forgets the engine; a new
// `initialize()` starts again).
//
// The class is a plain host class whose state lives in four instance
// attributes, set by the constructor in this order: `_public_models_dir`,
// `_assets_dir`, `_engine`, `_iam_validator`. Every analysis operation is a
// coroutine that forwards its caller's arguments unchanged to the engine's
// operation of the same name and returns the engine's result unchanged; the
// engine's exceptions and the caller's cancellation pass straight through.
// Wrong call shapes raise TypeError when the operation is called, as an
// `async def` would. Before a successful start every analysis operation
// raises RuntimeError(kEngineGuardMessage) when awaited. Two operations do
// more than forward: the document scan (document_scan.h) extracts each
// document's text and analyses it in a session of its own, and the
// inter-agent message scan (inter_agent_scan.h) hands a message with its
// sender's identity to the analyzer module that validates it.
//
// A start whose engine fails its own `initialize()` records no engine: the
// guard keeps raising, and the staged directory stays in `_assets_dir`, so
// `shutdown()` (or the exit handler of the staging module) still removes it.
//
// Other modules (the staging module, the engine, analyzers) are imported by
// name at the moment of use, never when this module loads; their names are
// resolved relative to this module when it loads (name_package_modules).
//
// The coroutine methods are declared in the binding, each from the signature
// its stub shows; their bodies are below and in the two scans' headers.
#pragma once

#include <nanobind/nanobind.h>

#include "common/coroutine.h"

namespace vq::onprem_facade {

namespace nb = nanobind;

inline constexpr const char* kEngineGuardMessage =
    "SelfHostedTessaron.initialize() must be called first";

// Resolves the names of the package modules the facade imports at use,
// relative to `module`; call once, while the module loads.
void name_package_modules(nb::module_& module);

// `text` as interned host text. The host interns its identifiers and literal
// keys, so dict lookups and keyword matching find an interned key by
// identity instead of comparing characters.
nb::object interned(const char* text);

// The analyzer module `name` of this package; only when that import fails
// with ModuleNotFoundError, the one of the separately installed development
// engine package. Any other error propagates.
nb::object load_analyzer(nb::handle name);

// The constructor's body: sets the four state attributes on `self`.
void construct(nb::handle self, nb::handle public_models_dir);

// The engine, or RuntimeError(kEngineGuardMessage) when none was started.
nb::object require_engine(nb::handle self);

// `initialize()`: stages the assets directory, creates the engine on it and
// awaits the engine's own start.
Step start(nb::handle self);

// A forwarding operation: passes the guard (through the instance's
// `_require_engine`), calls the engine's `operation` with `args` (a tuple)
// and `kwargs` (a dict) and awaits what it returns.
Step forward(nb::handle self, const char* operation, nb::handle args, nb::handle kwargs);

// Removes the assets directory, forgets its path and the engine; harmless
// when there is none. Analysis afterwards raises the guard's RuntimeError.
void shutdown(nb::handle self);

}  // namespace vq::onprem_facade
