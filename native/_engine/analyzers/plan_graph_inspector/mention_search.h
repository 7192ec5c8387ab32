// Which of many names occur in one text, found in a single pass.
//
// A plan may flag thousands of nodes dangerous and carry a long summary;
// searching the summary once per name would cost their product. An
// Aho-Corasick automaton over the names' code points answers for all of
// them at once. Cost: linear in the total length of the names plus the
// length of the text. Pure C++; needs no interpreter lock.
#pragma once

#include <vector>

#include "common/text.h"

namespace vq::plan_graph {

// For each name, whether it occurs in `text` as a substring (code point for
// code point; an empty name occurs everywhere).
std::vector<bool> names_occurring_in(const std::vector<Text>& names, TextView text);

}  // namespace vq::plan_graph
