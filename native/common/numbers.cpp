#include "common/numbers.h"

#include <charconv>
#include <cmath>

namespace vq {

// std::to_chars/from_chars are correctly rounded like printf but, unlike
// printf and strtod, never follow the process locale: a host that sets a
// comma-decimal locale still formats "0.91", as the host itself does.
std::string format_fixed(double x, int precision) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out(32 + static_cast<size_t>(precision), '\0');
  while (true) {
    auto [end, error] =
        std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, precision);
    if (error == std::errc()) {
      out.resize(static_cast<size_t>(end - out.data()));
      return out;
    }
    out.resize(out.size() * 2);  // very large magnitudes need more digits
  }
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  const std::string text = format_fixed(x, ndigits);
  double rounded = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), rounded);
  return rounded;
}

std::string format_percent(double x, int precision) {
  return format_fixed(x * 100.0, precision) + "%";
}

}  // namespace vq
