// How the search runs: an Aho-Corasick automaton whose alphabet is the set
// of case classes (or code points) of the literals. States are numbered
// shallowest first. The trie's edges are kept as one sorted array per state;
// the shallowest states, where a scan of ordinary text spends nearly all its
// steps, also get a full row of next states with the failure links already
// followed, so that a step from them is one table read. The rows are
// bounded (kDenseRowEntries); a deeper state searches its edges and falls
// back along its failure links to a state with a row. Each state also links
// to the nearest state down its failure chain where a literal ends, so
// reporting endings walks endings only.
//
// Starts are found from endings: the scan keeps where each of the last
// symbols began (a run of white space is one symbol), and a literal of
// depth d that ends at symbol k began where symbol k - d + 1 did.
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
    number_shallowest_first(edges);
    flatten(edges);
    link_failures_and_rows();
    for (size_t literal = 0; literal < end_states_.size(); ++literal) {
      State& end = states_[end_states_[literal]];
      if (end.ending_slot == kNone) {
        end.ending_slot = static_cast<int32_t>(distinct_ends_++);
        literals_ending_.emplace_back();
      }
      literals_ending_[end.ending_slot].push_back(static_cast<uint32_t>(literal));
    }
    uint32_t deepest = 0;
    for (const State& state : states_) deepest = std::max(deepest, state.depth);
    while (recent_mask_ < deepest) recent_mask_ = recent_mask_ * 2 + 1;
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
      state = step(state, symbol);
      if (reports_[state]) unseen -= mark_endings_from(state, seen);
    }
    std::vector<bool> occurring;
    occurring.reserve(end_states_.size());
    for (int32_t end : end_states_) occurring.push_back(seen[end]);
    return occurring;
  }

  template <typename Char>
  std::vector<Occurrence> locate(const Char* text, size_t length) const {
    std::vector<Occurrence> found;
    std::vector<size_t> recent_starts(recent_mask_ + 1);  // where each of the last symbols began
    size_t symbols = 0;
    int32_t state = kRoot;
    uint32_t previous = 0;
    for (size_t i = 0; i < length; ++i) {
      const uint32_t symbol = symbol_of(static_cast<char32_t>(text[i]));
      if (symbol == space_symbol_ && previous == space_symbol_ && symbol != 0) continue;
      previous = symbol;
      recent_starts[symbols++ & recent_mask_] = i;
      state = step(state, symbol);
      if (!reports_[state]) continue;
      int32_t ending = states_[state].literal_ends ? state : states_[state].next_ending;
      for (; ending != kNone && ending != kRoot; ending = states_[ending].next_ending) {
        const State& ends = states_[ending];
        const size_t start = recent_starts[(symbols - ends.depth) & recent_mask_];
        for (uint32_t literal : literals_ending_[ends.ending_slot]) found.push_back(Occurrence{literal, start});
      }
    }
    return found;
  }

 private:
  static constexpr int32_t kNone = -1;
  static constexpr int32_t kRoot = 0;
  static constexpr size_t kDenseSymbols = 0x10000;
  // At most 1 MB of rows: about 3,000 states of an 80-symbol alphabet.
  static constexpr size_t kDenseRowEntries = size_t{1} << 18;

  struct State {
    int32_t parent = kNone;
    uint32_t via = 0;  // symbol on the edge from `parent`
    uint32_t depth = 0;
    int32_t fail = kRoot;
    // The nearest state down the failure chain (itself excluded) where a
    // literal ends, so that reporting endings walks endings only.
    int32_t next_ending = kNone;
    bool literal_ends = false;
    int32_t ending_slot = kNone;  // where a literal ends: its index among the states where one does
    uint32_t first_edge = 0;      // edges of this state: [first_edge, next state's first_edge)
  };

  struct Edge {
    uint32_t symbol;
    int32_t target;
  };

  // Symbols are numbered from 1; 0 is "in no literal".
  uint32_t symbol_of(char32_t c) const {
    if (c < kDenseSymbols) return c < dense_symbols_.size() ? dense_symbols_[c] : 0;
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

  // Renumbers the trie's states by depth, the root staying 0, so that the
  // states with rows are the first ones and a state's failure state, always
  // shallower, comes before it.
  void number_shallowest_first(std::unordered_map<uint64_t, int32_t>& edges) {
    std::vector<int32_t> order(states_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return states_[a].depth < states_[b].depth; });
    std::vector<int32_t> renamed(states_.size());
    for (size_t i = 0; i < order.size(); ++i) renamed[order[i]] = static_cast<int32_t>(i);
    std::vector<State> states;
    states.reserve(states_.size());
    for (int32_t old : order) {
      states.push_back(states_[old]);
      if (states.back().parent != kNone) states.back().parent = renamed[states.back().parent];
    }
    states_ = std::move(states);
    std::unordered_map<uint64_t, int32_t> renamed_edges;
    for (const auto& [key, target] : edges) {
      const auto from = static_cast<int32_t>(key >> 32);
      renamed_edges.emplace(edge_key(renamed[from], static_cast<uint32_t>(key & 0xFFFFFFFFu)), renamed[target]);
    }
    edges = std::move(renamed_edges);
    for (int32_t& end : end_states_) end = renamed[end];
  }

  // The trie's edges as one sorted array per state.
  void flatten(const std::unordered_map<uint64_t, int32_t>& edges) {
    std::vector<std::pair<uint64_t, int32_t>> sorted(edges.begin(), edges.end());
    std::sort(sorted.begin(), sorted.end());
    size_t next = 0;
    for (size_t state = 0; state < states_.size(); ++state) {
      states_[state].first_edge = static_cast<uint32_t>(edges_.size());
      for (; next < sorted.size() && (sorted[next].first >> 32) == state; ++next) {
        const auto symbol = static_cast<uint32_t>(sorted[next].first & 0xFFFFFFFFu);
        edges_.push_back(Edge{symbol, sorted[next].second});
      }
    }
    edge_end_ = static_cast<uint32_t>(edges_.size());
  }

  // Symbols and the "in no literal" symbol 0.
  size_t stride() const { return symbol_by_key_.size() + 1; }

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
    while (static_cast<size_t>(state) >= states_with_rows_) {
      if (const int32_t target = transition(state, symbol); target != kNone) return target;
      state = states_[state].fail;
    }
    return rows_[static_cast<size_t>(state) * stride() + symbol];
  }

  // In state order, which is depth order: a state's failure link needs only
  // shallower states, and its row (while the rows last) its failure state's
  // row. The root's row sends every symbol without an edge back to it.
  void link_failures_and_rows() {
    const size_t rows_allowed = std::max<size_t>(1, kDenseRowEntries / stride());
    reports_.assign(states_.size(), 0);
    for (size_t id = 0; id < states_.size(); ++id) {
      State& current = states_[id];
      const bool root = id == 0;
      if (!root) {
        current.fail = current.parent == kRoot ? kRoot : step(states_[current.parent].fail, current.via);
        const State& fail = states_[current.fail];
        current.next_ending = fail.literal_ends ? current.fail : fail.next_ending;
      }
      reports_[id] = !root && (current.literal_ends || current.next_ending > kRoot);
      if (id < rows_allowed) add_row(static_cast<int32_t>(id));
    }
  }

  void add_row(int32_t state) {
    for (uint32_t symbol = 0; symbol < stride(); ++symbol) {
      int32_t target = symbol == 0 ? kNone : transition(state, symbol);
      if (target == kNone) {
        target = state == kRoot ? kRoot : rows_[static_cast<size_t>(states_[state].fail) * stride() + symbol];
      }
      rows_.push_back(target);
    }
    ++states_with_rows_;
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
  std::vector<int32_t> rows_;      // rows of next states, stride() entries each, of states 0, 1, ...
  size_t states_with_rows_ = 0;
  std::vector<uint8_t> reports_;   // per state: a literal other than the empty one ends there or down its chain
  std::vector<int32_t> end_states_;
  size_t distinct_ends_ = 0;
  std::vector<std::vector<uint32_t>> literals_ending_;  // per ending slot, the literals (equal ones) that end there
  size_t recent_mask_ = 0;  // one less than a power of two above the deepest state's depth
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

std::vector<MultiLiteralSearch::Occurrence> MultiLiteralSearch::occurrences(StoredText text) const {
  return text.visit([&](const auto* units, size_t length) { return automaton_->locate(units, length); });
}

}  // namespace vq
