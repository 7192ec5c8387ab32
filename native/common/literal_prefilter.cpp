#include "common/literal_prefilter.h"

#include <algorithm>
#include <map>

#include "common/unlocked.h"

namespace vq {

std::vector<PatternSource> host_pattern_sources(nb::handle compiled_patterns) {
  std::vector<PatternSource> sources;
  for (nb::handle compiled : compiled_patterns) {
    sources.push_back(PatternSource{to_text(compiled.attr("pattern")), nb::cast<int>(compiled.attr("flags"))});
  }
  return sources;
}

LiteralPrefilter::LiteralPrefilter(const std::vector<PatternSource>& patterns) {
  std::map<Text, uint32_t> literal_ids;
  std::vector<Text> literals;
  for (const PatternSource& pattern : patterns) {
    Condition condition;
    for (const LiteralSet& set : required_literals(pattern)) {
      std::vector<uint32_t> ids;
      for (const Text& literal : set) {
        const auto [slot, added] = literal_ids.try_emplace(literal, static_cast<uint32_t>(literals.size()));
        if (added) literals.push_back(literal);
        ids.push_back(slot->second);
      }
      condition.push_back(std::move(ids));
    }
    conditions_.push_back(std::move(condition));
  }
  search_ = std::make_unique<MultiLiteralSearch>(literals, MultiLiteralSearch::Case::kHostIgnoreCase);
}

std::vector<bool> LiteralPrefilter::rows_for(const std::vector<bool>& occurring) const {
  std::vector<bool> rows;
  rows.reserve(conditions_.size());
  for (const Condition& condition : conditions_) {
    rows.push_back(std::all_of(condition.begin(), condition.end(), [&](const std::vector<uint32_t>& set) {
      return std::any_of(set.begin(), set.end(), [&](uint32_t id) { return occurring[id]; });
    }));
  }
  return rows;
}

std::vector<bool> LiteralPrefilter::candidates(StoredText text) const {
  return rows_for(search_->occurring(text));
}

// The str is immutable and the caller's reference keeps it alive, so its
// storage may be read without the lock.
std::vector<bool> LiteralPrefilter::candidates(nb::handle str) const {
  const StoredText text = stored_text(str);
  return unlocked_if_long(text.size(), [&] { return candidates(text); });
}

}  // namespace vq
