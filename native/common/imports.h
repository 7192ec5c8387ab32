// Importing by dotted name at the moment of use, as the host's import
// statements do.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace vq {

namespace nb = nanobind;

// Standard-library modules, installed libraries and builtins, by absolute
// name. These are the one way to reach them. Each call goes through the
// host's import statement, so after the first import it costs a call of
// __import__ that finds the module in sys.modules (a few hundred
// nanoseconds); a hot path (per text, per node, per image) keeps what it
// reads in its module's HostOnce state instead (common/host_cache.h), unless
// callers may replace it at run time, when it stays read at each use.

// `import <name>`: the leaf module ("os.path" is the os.path module).
nb::object host_module(const char* name);

// `<module>.<name>` as bound now, as `json.loads` reads it after `import
// json`: AttributeError when absent.
nb::object host_attr(const char* module, const char* name);

// A builtin, `builtins.<name>` as bound now.
nb::object builtin(const char* name);

// `importlib.import_module(name)`: the leaf module itself. For names that
// are computed at run time (this package's modules, a fallback).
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

// Modules of this package are named relative to the module that imports
// them, as the host's `from . import x` does, so no module spells out the
// package's dotted name. `relative` starts with one dot per level: from
// "pkg.sub.m", ".x" is "pkg.sub.x" and "..y.z" is "pkg.y.z". A module that
// imports while it loads calls sibling_module(); one that imports at each use
// resolves the name once at load and calls import_module() with it.
nb::str sibling_name(nb::handle module, const char* relative);
nb::object sibling_module(nb::handle module, const char* relative);

// An optional library, imported as
//   try: from <module> import <names...>     (`import <module>` when none)
//   except ImportError: <absent>
// The named objects in the order asked (the leaf module itself when none is
// named), or nothing when the library or one of the names is missing. Any
// other error of the import propagates, so a library that is present but
// broken fails the importing module's load.
std::optional<std::vector<nb::object>> import_optional(const char* module,
                                                       std::initializer_list<const char*> names = {});

// Binds what import_optional found on `module`, as a host module does with
//   try: from <library> import <names...>; <flag> = True
//   except ImportError: <names...> = None; <flag> = False
// each object found under the name `bound_as` gives it, in order. Returns
// whether the library loaded.
bool bind_optional(nb::module_& module, const char* flag, std::initializer_list<const char*> bound_as,
                   const std::optional<std::vector<nb::object>>& found);

}  // namespace vq
