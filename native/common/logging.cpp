#include "common/logging.h"

#include "common/imports.h"

namespace vq {

Logger::Logger(const nb::module_& module)
    : logger_(host_attr("logging", "getLogger")(module.attr("__name__"))) {}

nb::object Logger::host_logger() const { return logger_(); }

bool Logger::enabled_for(int level) const {
  return nb::cast<bool>(host_logger().attr("isEnabledFor")(level));
}

Logger module_logger(nb::module_& module) {
  Logger logger(module);
  module.attr("logger") = logger.host_logger();
  return logger;
}

}  // namespace vq
