#include "common/case_classes.h"

#include <algorithm>
#include <numeric>

#include "common/unicode.h"

namespace vq {

// Union-find over the code space, each mapping joining its two ends.
CaseClasses::CaseClasses() {
  std::vector<char32_t> parent(kCodeSpaceEnd);
  std::iota(parent.begin(), parent.end(), char32_t{0});
  auto find = [&](char32_t c) {
    while (parent[c] != c) c = parent[c] = parent[parent[c]];
    return c;
  };
  auto join = [&](char32_t a, char32_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  };
  for (char32_t c = 0; c < kCodeSpaceEnd; ++c) {
    const char32_t lower = simple_lower(c);
    const char32_t upper = simple_upper(c);
    if (lower != c) join(c, lower);
    if (upper != c) join(c, upper);
  }
  for (char32_t c = 0; c < kCodeSpaceEnd; ++c) {
    const char32_t found = find(c);
    if (found == c) continue;
    roots_[c] = found;
    std::vector<char32_t>& class_members = members_[found];
    if (class_members.empty()) class_members.push_back(found);
    class_members.push_back(c);
  }
  for (char32_t c = 0; c < kCodeSpaceEnd; ++c) {
    if (!vq::is_space(c)) continue;
    for (char32_t member : members(root(c))) spaces_.insert(member);
  }
}

std::vector<char32_t> CaseClasses::members(char32_t root) const {
  const auto found = members_.find(root);
  return found == members_.end() ? std::vector<char32_t>{root} : found->second;
}

// The initialiser makes no host call (the mappings are table reads), so a
// function-local static is safe here; the classes are never released.
const CaseClasses& case_classes() {
  static const CaseClasses* classes = new CaseClasses();
  return *classes;
}

}  // namespace vq
