#include "common/logging.h"

namespace vq {

Logger::Logger(const char* name)
    : logger_(new nb::object(nb::module_::import_("logging").attr("getLogger")(name))) {}

Logger::Logger(const nb::module_& module)
    : logger_(new nb::object(
          nb::module_::import_("logging").attr("getLogger")(module.attr("__name__")))) {}

bool Logger::enabled_for(int level) const {
  return nb::cast<bool>(logger_->attr("isEnabledFor")(level));
}

}  // namespace vq
