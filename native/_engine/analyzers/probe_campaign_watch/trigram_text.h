// The text a request's trigrams are taken from, and the key of one trigram.
//
// A request is remembered only by the set of three-character pieces of its
// normalised text (trigrams.h), so that near-identical resends of one payload
// are recognised without keeping the text. Normalising lower-cases the text
// (the host's full Unicode lower-casing, done by the caller), strips it and
// folds every run of the host's white space into one " ", so that case and
// spacing changes do not count as changes. Plain C++, linear in the text.
#pragma once

#include <cstdint>

#include "common/text_view.h"

namespace vq::probe {

// `lowered` stripped, every blank run folded into one " ".
Text trigram_text(TextView lowered);

// The three code points from `at` on as one number: a code point fits in 21
// bits, so three of them make a 63-bit key, equal exactly for equal trigrams.
constexpr uint64_t trigram_key(const char32_t* at) {
  return (uint64_t{at[0]} << 42) | (uint64_t{at[1]} << 21) | uint64_t{at[2]};
}

}  // namespace vq::probe
