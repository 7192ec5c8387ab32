// The verdict of one analyze() call from the signals of all its images.
//
// Each method counts once, with its strongest score, times its weight:
//
//   lsb_chisquare 40   alpha_channel 30   palette 30   image_in_image 40
//   dct_chisquare 45   appended_data 80   any other name 20
//
// The sum, capped at 100, is cut at 70 ("BLOCK", confidence min(s/100,
// 0.95)) and 35 ("CHALLENGE", min(s/100, 0.8)); below is "ALLOW" with
// confidence max(1 - s/100, 0.1). No signal at all gives (0.0, "ALLOW",
// 0.1). Nothing is rounded here.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::pixel {

namespace nb = nanobind;

struct Verdict {
  double composite;
  const char* verdict;
  double confidence;
};

// The verdict row for a composite score.
Verdict verdict_for(double composite);

// _aggregate(signals): reads `method` and `anomaly_score` of each signal;
// a signal without them, or a score that is not a number, raises the
// host's error. Returns (composite, verdict, confidence).
nb::tuple aggregate(nb::handle signals);

}  // namespace vq::pixel
