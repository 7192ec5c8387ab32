// The host's built-in sum() over floats.
//
// Up to Python 3.11 sum() adds floats one after another in plain double
// arithmetic. From 3.12 on it keeps Neumaier's compensation (an improved
// Kahan-Babuska summation) beside the running sum: each addition's rounding
// error is gathered into it, and it is added to the sum once at the end when
// it is finite and not zero. The two orders differ in the last bits, so code
// that reproduces a host sum() of floats adds through FloatSum, whose default
// order is that of the Python the module is built for (the build sets
// VQ_HOST_SUM_COMPENSATED). Needs no interpreter.
#pragma once

#include <cmath>

#ifndef VQ_HOST_SUM_COMPENSATED
#error "VQ_HOST_SUM_COMPENSATED comes from the build (native/common/CMakeLists.txt)"
#endif

namespace vq {

enum class SumOrder { plain, compensated };

inline constexpr SumOrder kHostSumOrder =
    VQ_HOST_SUM_COMPENSATED ? SumOrder::compensated : SumOrder::plain;

// Adds doubles one at a time, as sum() does from its start of 0 (which
// turns a first -0.0 into 0.0, as here).
class FloatSum {
 public:
  explicit FloatSum(SumOrder order = kHostSumOrder) : order_(order) {}

  void add(double x) {
    const double t = sum_ + x;
    if (order_ == SumOrder::compensated) {
      compensation_ += std::fabs(sum_) >= std::fabs(x) ? (sum_ - t) + x : (x - t) + sum_;
    }
    sum_ = t;
  }

  // An infinite or overflowed sum makes the compensation NaN or infinite:
  // left out then, as the host leaves it out.
  double value() const {
    return compensation_ != 0.0 && std::isfinite(compensation_) ? sum_ + compensation_ : sum_;
  }

 private:
  SumOrder order_;
  double sum_ = 0.0;
  double compensation_ = 0.0;
};

}  // namespace vq
