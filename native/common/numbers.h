// Host-exact rounding and number formatting.
//
// The host rounds the exact binary value of a double, an exact tie going to
// the even neighbour (round(0.6525, 3) == 0.652 because 0.6525 is stored as
// 0.65249999...). std::to_chars is correctly rounded in the same way, so the
// host's answers are reproduced by formatting and reading back.
#pragma once

#include <string>

namespace vq {

// round(x, ndigits) of the host, for ndigits >= 0.
double round_to(double x, int ndigits);

// "%.{precision}f" % x of the host.
std::string format_fixed(double x, int precision);

// "{:.{precision}%}".format(x) of the host: x * 100 in fixed notation and "%".
std::string format_percent(double x, int precision);

}  // namespace vq
