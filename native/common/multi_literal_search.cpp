// How the search runs: an Aho-Corasick automaton whose alphabet is the set
// of case classes (or code points) of the literals. The trie's edges are
// kept as one sorted array per state, with a direct table for the root,
// where every scan spends most of its steps; each state also links to the
// nearest state down its failure chain where a literal ends, so reporting
// endings walks endings only.
#include "common/multi_literal_search.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "common/case_classes.h"

namespace vq {

class MultiLiteralSearch::Automaton {
 public:
  Automaton(const std::vector<Text>& literals, Case comparison) : comparison_(comparison) {
    states_.push_back(State{});
    std::unordered_map<uint64_t, int32_t> edges;
    for (const Text& literal : literals) end_states_.push_back(insert(literal, edges));
    flatten(edges);
    link_failures();
    std::vector<bool> distinct(states_.size(), false);
    for (int32_t end : end_states_) distinct[end] = true;
    distinct_ends_ = static_cast<size_t>(std::count(distinct.begin(), distinct.end(), true));
  }

  template <typename Char>
  std::vector<bool> scan(const Char* text, size_t length) const {
    std::vector<bool> seen(states_.size(), false);
    size_t unseen = distinct_ends_;
    unseen -= mark_endings_from(kRoot, seen);  // empty literals
    int32_t state = kRoot;
    uint32_t previous = 0;
    for (size_t i = 0; i < length && unseen > 0; ++i) {
      const uint32_t symbol = symbol_of(static_cast<char32_t>(text[i]));
      // A run of white space is one symbol, in literals and text alike, so
      // that a literal "just\s+between" stands for any run between the words.
      if (symbol == space_symbol_ && previous == space_symbol_ && symbol != 0) continue;
      previous = symbol;
      state = symbol == 0 ? kRoot : step(state, symbol);
      if (state != kRoot) unseen -= mark_endings_from(state, seen);
    }
    std::vector<bool> occurring;
    occurring.reserve(end_states_.size());
    for (int32_t end : end_states_) occurring.push_back(seen[end]);
    return occurring;
  }

 private:
  static constexpr int32_t kNone = -1;
  static constexpr int32_t kRoot = 0;
  static constexpr size_t kDenseSymbols = 0x10000;

  struct State {
    int32_t parent = kNone;
    uint32_t via = 0;  // symbol on the edge from `parent`
    uint32_t depth = 0;
    int32_t fail = kRoot;
    // The nearest state down the failure chain (itself excluded) where a
    // literal ends, so that reporting endings walks endings only.
    int32_t next_ending = kNone;
    bool literal_ends = false;
    uint32_t first_edge = 0;  // edges of this state: [first_edge, next state's first_edge)
  };

  struct Edge {
    uint32_t symbol;
    int32_t target;
  };

  // Symbols are numbered from 1; 0 is "in no literal".
  uint32_t symbol_of(char32_t c) const {
    if (c < dense_symbols_.size()) return dense_symbols_[c];
    const auto found = sparse_symbols_.find(c);
    return found == sparse_symbols_.end() ? 0 : found->second;
  }

  // The symbol of a literal character, registering every text character
  // that compares equal to it.
  uint32_t intern(char32_t c) {
    const char32_t key = key_of(c);
    const auto [slot, added] = symbol_by_key_.try_emplace(key, static_cast<uint32_t>(symbol_by_key_.size() + 1));
    if (!added) return slot->second;
    if (key == kAnySpace) space_symbol_ = slot->second;
    std::vector<char32_t> equal;
    if (comparison_ == Case::kExact) {
      equal = {c};
    } else if (key == kAnySpace) {
      equal.assign(case_classes().spaces().begin(), case_classes().spaces().end());
    } else {
      equal = case_classes().members(key);
    }
    for (char32_t member : equal) {
      if (member < kDenseSymbols) {
        if (member >= dense_symbols_.size()) dense_symbols_.resize(member + 1, 0);
        dense_symbols_[member] = slot->second;
      } else {
        sparse_symbols_[member] = slot->second;
      }
    }
    return slot->second;
  }

  // Under the host's ignore-case comparison every white space character is
  // one symbol, and a run of them counts as one (see `scan`).
  char32_t key_of(char32_t c) const {
    if (comparison_ == Case::kExact) return c;
    return case_classes().is_space(c) ? kAnySpace : case_classes().root(c);
  }

  static uint64_t edge_key(int32_t state, uint32_t symbol) {
    return (static_cast<uint64_t>(state) << 32) | symbol;
  }

  int32_t insert(const Text& literal, std::unordered_map<uint64_t, int32_t>& edges) {
    int32_t state = kRoot;
    uint32_t previous = 0;
    for (char32_t c : literal) {
      const uint32_t symbol = intern(c);
      if (symbol == space_symbol_ && previous == space_symbol_) continue;
      previous = symbol;
      const auto [slot, added] = edges.try_emplace(edge_key(state, symbol), static_cast<int32_t>(states_.size()));
      if (added) {
        State child;
        child.parent = state;
        child.via = symbol;
        child.depth = states_[state].depth + 1;
        states_.push_back(child);
      }
      state = slot->second;
    }
    states_[state].literal_ends = true;
    return state;
  }

  // The trie's edges as one sorted array per state, and a direct table for
  // the root, where every scan spends most of its steps.
  void flatten(const std::unordered_map<uint64_t, int32_t>& edges) {
    std::vector<std::pair<uint64_t, int32_t>> sorted(edges.begin(), edges.end());
    std::sort(sorted.begin(), sorted.end());
    root_next_.assign(symbol_by_key_.size() + 1, kRoot);
    size_t next = 0;
    for (size_t state = 0; state < states_.size(); ++state) {
      states_[state].first_edge = static_cast<uint32_t>(edges_.size());
      for (; next < sorted.size() && (sorted[next].first >> 32) == state; ++next) {
        const auto symbol = static_cast<uint32_t>(sorted[next].first & 0xFFFFFFFFu);
        edges_.push_back(Edge{symbol, sorted[next].second});
        if (state == kRoot) root_next_[symbol] = sorted[next].second;
      }
    }
    edge_end_ = static_cast<uint32_t>(edges_.size());
  }

  int32_t transition(int32_t state, uint32_t symbol) const {
    const uint32_t begin = states_[state].first_edge;
    const uint32_t end = static_cast<size_t>(state) + 1 < states_.size() ? states_[state + 1].first_edge : edge_end_;
    const Edge* first = edges_.data() + begin;
    const Edge* last = edges_.data() + end;
    const Edge* found =
        std::lower_bound(first, last, symbol, [](const Edge& edge, uint32_t wanted) { return edge.symbol < wanted; });
    return found != last && found->symbol == symbol ? found->target : kNone;
  }

  int32_t step(int32_t state, uint32_t symbol) const {
    for (;;) {
      if (state == kRoot) return root_next_[symbol];
      if (const int32_t target = transition(state, symbol); target != kNone) return target;
      state = states_[state].fail;
    }
  }

  // Shallower states first, so a state's failure link is ready before any
  // deeper state follows it.
  void link_failures() {
    std::vector<int32_t> order(states_.size() > 0 ? states_.size() - 1 : 0);
    std::iota(order.begin(), order.end(), 1);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return states_[a].depth < states_[b].depth; });
    for (int32_t id : order) {
      State& current = states_[id];
      current.fail = current.parent == kRoot ? kRoot : step(states_[current.parent].fail, current.via);
      const State& fail = states_[current.fail];
      current.next_ending = fail.literal_ends ? current.fail : fail.next_ending;
    }
  }

  // A state already seen had its whole chain marked then, so each state is
  // marked once and the scan stays linear. Returns how many were marked.
  size_t mark_endings_from(int32_t state, std::vector<bool>& seen) const {
    size_t marked = 0;
    int32_t ending = states_[state].literal_ends ? state : states_[state].next_ending;
    while (ending != kNone && !seen[ending]) {
      seen[ending] = true;
      ++marked;
      ending = states_[ending].next_ending;
    }
    return marked;
  }

  Case comparison_;
  uint32_t space_symbol_ = 0;  // 0 when no literal holds white space
  std::vector<State> states_;
  std::vector<Edge> edges_;
  uint32_t edge_end_ = 0;
  std::vector<int32_t> root_next_;
  std::vector<int32_t> end_states_;
  size_t distinct_ends_ = 0;
  std::unordered_map<char32_t, uint32_t> symbol_by_key_;
  std::vector<uint32_t> dense_symbols_;
  std::unordered_map<char32_t, uint32_t> sparse_symbols_;
};

MultiLiteralSearch::MultiLiteralSearch(const std::vector<Text>& literals, Case comparison)
    : automaton_(std::make_unique<Automaton>(literals, comparison)) {}

MultiLiteralSearch::~MultiLiteralSearch() = default;
MultiLiteralSearch::MultiLiteralSearch(MultiLiteralSearch&&) noexcept = default;

std::vector<bool> MultiLiteralSearch::occurring(StoredText text) const {
  return text.visit([&](const auto* units, size_t length) { return automaton_->scan(units, length); });
}

}  // namespace vq
