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

namespace {

// A literal of up to three characters ("the", "to ", "ing") occurs in
// nearly every text: its set would rarely skip a row, and the search would
// stop at each of its many occurrences. Such sets go only where a row has
// no better condition.
bool short_literals(const LiteralSet& set) {
  return std::any_of(set.begin(), set.end(), [](const Text& literal) { return literal.size() < 4; });
}

std::vector<LiteralSet> worth_searching(const PatternLiterals& derived) {
  std::vector<LiteralSet> sets;
  for (const LiteralSet& set : derived.required) {
    if (!short_literals(set)) sets.push_back(set);
  }
  return sets.empty() && !derived.leading ? derived.required : sets;
}

// `\b` at `at`, as the host's `re` tests it for a str pattern.
bool at_word_boundary(StoredText text, size_t at) {
  const bool word_before = at > 0 && is_word(text[at - 1]);
  const bool word_after = at < text.size() && is_word(text[at]);
  return word_before != word_after;
}

}  // namespace

LiteralPrefilter::LiteralPrefilter(const std::vector<PatternSource>& patterns) {
  std::map<Text, uint32_t> literal_ids;
  std::vector<Text> literals;
  auto ids_of = [&](const LiteralSet& set) {
    std::vector<uint32_t> ids;
    for (const Text& literal : set) {
      const auto [slot, added] = literal_ids.try_emplace(literal, static_cast<uint32_t>(literals.size()));
      if (added) literals.push_back(literal);
      ids.push_back(slot->second);
    }
    return ids;
  };
  for (const PatternSource& pattern : patterns) {
    const PatternLiterals derived = pattern_literals(pattern);
    Condition condition;
    for (const LiteralSet& set : worth_searching(derived)) condition.push_back(ids_of(set));
    std::vector<uint32_t> leading;
    // Every match begins with a leading literal, so it also contains one.
    if (derived.leading) {
      leading = ids_of(*derived.leading);
      condition.push_back(leading);
    }
    conditions_.push_back(std::move(condition));
    leading_.push_back(std::move(leading));
    at_word_boundary_.push_back(derived.at_word_boundary);
    searched_quickly_.push_back(derived.opens_with_plain_character);
  }
  rows_led_by_.resize(literals.size());
  for (size_t row = 0; row < leading_.size(); ++row) {
    for (uint32_t id : leading_[row]) rows_led_by_[id].push_back(static_cast<uint32_t>(row));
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

std::vector<LiteralPrefilter::Starts> LiteralPrefilter::starts(StoredText text) const {
  const std::vector<MultiLiteralSearch::Occurrence> found = search_->occurrences(text);
  std::vector<bool> occurring(rows_led_by_.size(), false);
  for (const MultiLiteralSearch::Occurrence& occurrence : found) occurring[occurrence.literal] = true;
  const std::vector<bool> rows = rows_for(occurring);
  std::vector<Starts> starts(rows.size());
  for (size_t row = 0; row < rows.size(); ++row) starts[row].anywhere = rows[row] && leading_[row].empty();
  for (const MultiLiteralSearch::Occurrence& occurrence : found) {
    for (uint32_t row : rows_led_by_[occurrence.literal]) {
      if (!rows[row] || (at_word_boundary_[row] && !at_word_boundary(text, occurrence.start))) continue;
      starts[row].at.push_back(occurrence.start);
    }
  }
  for (size_t row = 0; row < starts.size(); ++row) {
    std::vector<size_t>& at = starts[row].at;
    // Occurrences come in no particular order, and literals that differ only
    // in case begin at the same places.
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    if (searched_quickly_[row] && at.size() * kMostStartsPer > text.size()) {
      at.clear();
      starts[row].anywhere = true;
    }
  }
  return starts;
}

std::vector<LiteralPrefilter::Starts> LiteralPrefilter::starts(nb::handle str) const {
  const StoredText text = stored_text(str);
  return unlocked_if_long(text.size(), [&] { return starts(text); });
}

}  // namespace vq
