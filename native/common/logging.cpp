/*
 * Looks up a module's host logger through a weak reference at each use and puts the fixed prefix
 * before each message.
 */
#include "common/logging.h"

#include "common/imports.h"

namespace vq {

Logger::Logger(const nb::module_& module, std::string prefix)
    : logger_(host_attr("logging", "getLogger")(module.attr("__name__"))), prefix_(std::move(prefix)) {}

nb::str Logger::message(const char* fmt) const {
  if (prefix_.empty()) return nb::str(fmt);
  const std::string whole = prefix_ + fmt;
  return nb::str(whole.data(), whole.size());
}

// Calling the weakref returns a strong reference, which keeps the logger alive while the caller
// uses it.
nb::object Logger::host_logger() const { return logger_(); }

bool Logger::enabled_for(int level) const { return enabled(host_logger(), level); }

bool Logger::enabled(nb::handle logger, int level) { return nb::cast<bool>(logger.attr("isEnabledFor")(level)); }

Logger module_logger(nb::module_& module, std::string prefix) {
  Logger logger(module, std::move(prefix));
  module.attr("logger") = logger.host_logger();
  return logger;
}

}  // namespace vq
