// The shingles of a structural signature: its whitespace-separated tokens
// and the runs of two and three consecutive tokens, joined by single blanks.
//
// Tokens split at runs of the host's white space, so no token is empty and
// the blanks at either end give none. Pure C++; linear in the text.
#pragma once

#include <vector>

#include "common/text_view.h"

namespace vq::call_contour {

// Every token, then every two-token run, then every three-token run, in
// text order; a repeated shingle appears as often as it occurs.
std::vector<Text> shingles_of(StoredText signature);

}  // namespace vq::call_contour
