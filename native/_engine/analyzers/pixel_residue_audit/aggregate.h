// The host side of the verdict (verdict.h): the signals' methods and scores
// read as the host reads them.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::pixel {

namespace nb = nanobind;

// _aggregate(signals), the instance first as its bound method takes it:
// reads `method` and `anomaly_score` of each signal; a signal without them,
// or a score that is not a number, raises the host's error. Methods are
// told apart as a host dict tells keys apart and named as the host
// compares. Returns (composite, verdict, confidence).
nb::object aggregate(nb::handle self, nb::handle signals);

}  // namespace vq::pixel
