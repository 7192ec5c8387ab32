// A module-named host logger.
//
// Messages keep their printf-style placeholders and the arguments travel to
// the host's logging unformatted, so handlers and filters see record.args.
// Arguments are evaluated whether or not the level is enabled, as a host
// call's are: an attribute read that raises raises at every level.
//
// A module whose every record names its class first ("[ObfuscationScanner]
// Persist failed: %s") gives the logger that prefix once, and each call
// writes only the rest: the prefix is part of the record's message
// (record.msg), exactly as if each call had spelled it.
//
// A Logger that lives as long as its module is kept in a HostOnce
// (host_cache.h), never in a plain global or function-local static that
// would release it after the interpreter has gone.
//
// It holds its host logger weakly. The logging tree (the logger, its
// parents, their handlers and filters, the records a handler keeps) reaches
// whatever the application hangs on it, down to its own module's globals. A
// strong reference from a HostOnce, which nothing at exit can see or
// release, would keep all of that alive past the interpreter's teardown,
// and nanobind would report the package's instances among it as leaked. The
// logging module's own registry keeps the logger alive for as long as the
// host may log; once teardown has dropped it, a record fails as a module
// written in the host language fails when its cleared `logger` is None.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>
#include <utility>

namespace vq {

namespace nb = nanobind;

class Logger {
 public:
  // logging.getLogger(__name__) of `module`, the logger a module written in
  // the host language would use, every message beginning with `prefix`;
  // call while `module` loads.
  explicit Logger(const nb::module_& module, std::string prefix = {});

  template <typename... Args>
  void debug(const char* fmt, Args&&... args) const {
    log(10, fmt, evaluated(std::forward<Args>(args))...);
  }
  template <typename... Args>
  void info(const char* fmt, Args&&... args) const {
    log(20, fmt, evaluated(std::forward<Args>(args))...);
  }
  template <typename... Args>
  void warning(const char* fmt, Args&&... args) const {
    log(30, fmt, evaluated(std::forward<Args>(args))...);
  }
  template <typename... Args>
  void error(const char* fmt, Args&&... args) const {
    log(40, fmt, evaluated(std::forward<Args>(args))...);
  }

  bool enabled_for(int level) const;
  // The host logger; None once the interpreter's teardown has released it.
  nb::object host_logger() const;

 private:
  template <typename T>
  struct is_lazy_read : std::false_type {};
  template <typename Policy>
  struct is_lazy_read<nb::detail::accessor<Policy>> : std::true_type {};

  // A lazy host read (`obj.attr("name")`, `obj[key]`) is made now; every
  // other argument passes through untouched.
  template <typename Arg>
  static decltype(auto) evaluated(Arg&& arg) {
    if constexpr (is_lazy_read<std::decay_t<Arg>>::value) {
      return nb::object(arg);
    } else {
      return std::forward<Arg>(arg);
    }
  }

  template <typename... Args>
  void log(int level, const char* fmt, Args&&... args) const {
    const nb::object logger = host_logger();
    if (!enabled(logger, level)) return;
    logger.attr("log")(level, message(fmt), nb::cast(std::forward<Args>(args))...);
  }

  static bool enabled(nb::handle logger, int level);

  nb::str message(const char* fmt) const;

  nb::weakref logger_;
  std::string prefix_;
};

// Logger(module, prefix), also bound as the module's `logger`, as a module
// written in the host language binds `logger = logging.getLogger(__name__)`;
// call while `module` loads.
Logger module_logger(nb::module_& module, std::string prefix = {});

}  // namespace vq
