// Importing by dotted name at the moment of use, as the host's import
// statements do.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vq {

namespace nb = nanobind;

// `importlib.import_module(name)`: the leaf module itself.
nb::object import_module(const std::string& name);

// `import_module(preferred)`, and only when that fails with
// ModuleNotFoundError (whichever module turned out missing), the module
// `fallback`. Every other error propagates.
nb::object import_module_or(const std::string& preferred, const std::string& fallback);

// The same two for names held as host text, which may carry any code point.
nb::object import_module(nb::handle name);
nb::object import_module_or(nb::handle preferred, nb::handle fallback);

// `from <module> import <name>`: the attribute, or the host's ImportError
// "cannot import name ..." (never ModuleNotFoundError, so no fallback).
nb::object import_name(nb::handle module, const char* name);

}  // namespace vq
