#include "common/numbers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vq {

std::string format_fixed(double x, int precision) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const int needed = std::snprintf(nullptr, 0, "%.*f", precision, x);
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", precision, x);
  out.resize(static_cast<size_t>(needed));
  return out;
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  return std::strtod(format_fixed(x, ndigits).c_str(), nullptr);
}

std::string format_percent(double x, int precision) {
  return format_fixed(x * 100.0, precision) + "%";
}

}  // namespace vq
