#include "common/parameters.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace vq::parameters_detail {

// The literal forms is_supported_default lets through. Numbers are read with
// from_chars, correctly rounded as the host's own float() and int() read them.
nb::object default_value(std::string_view source) {
  if (source == "None") return nb::none();
  if (source == "True" || source == "False") return nb::bool_(source == "True");
  if (source.front() == '\'' || source.front() == '"') return nb::str(source.data() + 1, source.size() - 2);
  const char* first = source.data();
  const char* last = first + source.size();
  if (source.find_first_of(".eE") == std::string_view::npos) {
    long long integer = 0;
    const auto [end, error] = std::from_chars(first + (*first == '+'), last, integer);
    if (error == std::errc() && end == last) return nb::int_(integer);
  } else {
    double number = 0.0;
    const auto [end, error] = std::from_chars(first + (*first == '+'), last, number);
    if (error == std::errc() && end == last) return nb::float_(number);
  }
  throw std::invalid_argument("unreadable default in a signature: " + std::string(source));
}

}  // namespace vq::parameters_detail
