// The verdict of one analyze() call, in plain C++, from the strongest score
// of each method that signalled.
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

#include <span>
#include <string_view>

namespace vq::pixel {

struct MethodWeight {
  std::string_view method;
  double weight;
};
inline constexpr MethodWeight kMethodWeights[] = {
    {"lsb_chisquare", 40.0}, {"alpha_channel", 30.0},  {"palette", 30.0},
    {"image_in_image", 40.0}, {"dct_chisquare", 45.0}, {"appended_data", 80.0},
};
inline constexpr double kOtherMethodWeight = 20.0;

// One method's weight and strongest score.
struct WeightedScore {
  double weight;
  double score;
};

struct Verdict {
  double composite;
  const char* verdict;
  double confidence;
};

// The verdict of the methods' scores, added in the order given (the order
// in which the methods first signalled, which fixes the sum's rounding).
Verdict verdict_of(std::span<const WeightedScore> methods);

}  // namespace vq::pixel
