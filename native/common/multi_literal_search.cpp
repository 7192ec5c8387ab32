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
// Starts are found from endings: a literal of depth d that ends at a
// character began d symbols back (a run of white space being one symbol),
// which symbols_before reads off the text.
#include "common/multi_literal_search.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/case_classes.h"

namespace vq {

class MultiLiteralSearch::Automaton {
 public:
  Automaton(const std::vector<Text>& literals, Case comparison) : comparison_(comparison) {
    number_symbols(literals);
    states_.push_back(State{});
    std::unordered_map<uint64_t, int32_t> edges;
    for (const Text& literal : literals) end_states_.push_back(insert(literal, edges));
    number_shallowest_first(edges);
    flatten(edges);
    link_failures();
    add_rows();
    for (size_t literal = 0; literal < end_states_.size(); ++literal) {
      State& end = states_[end_states_[literal]];
      if (end.ending_slot == kNone) {
        end.ending_slot = static_cast<int32_t>(distinct_ends_++);
        literals_ending_.emplace_back();
      }
      literals_ending_[end.ending_slot].push_back(static_cast<uint32_t>(literal));
    }
    // Every character of the commonest texts gets its symbol by one table
    // read, with no bound to test on the way.
    if (dense_symbols_.size() < 0x100) dense_symbols_.resize(0x100, 0);
    deepest_ = states_.back().depth;  // states are numbered shallowest first
  }

  template <typename Char>
  std::vector<bool> scan(const Char* text, size_t length) const {
    std::vector<bool> seen(states_.size(), false);
    size_t unseen = distinct_ends_;
    unseen -= mark_endings_from(kRoot, seen);  // empty literals
    if (unseen > 0) {
      walk(text, length, [&](int32_t state, size_t) {
        unseen -= mark_endings_from(state, seen);
        return unseen > 0;
      });
    }
    std::vector<bool> occurring;
    occurring.reserve(end_states_.size());
    for (int32_t end : end_states_) occurring.push_back(seen[end]);
    return occurring;
  }

  template <typename Char>
  std::vector<Occurrence> locate(const Char* text, size_t length) const {
    std::vector<Occurrence> found;
    walk(text, length, [&](int32_t state, size_t last) {
      int32_t ending = first_ending(state);
      for (; ending != kNone && ending != kRoot; ending = states_[ending].next_ending) {
        const State& ends = states_[ending];
        const size_t start = symbols_before(text, last + 1, ends.depth);
        for (uint32_t literal : literals_ending_[ends.ending_slot]) found.push_back(Occurrence{literal, start});
      }
      return true;
    });
    return found;
  }

 private:
  static constexpr int32_t kNone = -1;
  static constexpr int32_t kRoot = 0;
  static constexpr size_t kDenseSymbols = 0x10000;
  // At most 1 MB of rows: 2,048 states of an alphabet of up to 127 symbols.
  static constexpr size_t kDenseRowEntries = size_t{1} << 18;
  // A row entry (row_entry): the next state's row index, and kStop.
  static constexpr uint32_t kStop = 0x80000000u;
  static constexpr uint32_t kRowOf = ~kStop;
  // Texts from this length on are read by two cursors (see `walk`).
  static constexpr size_t kTwoCursorsFrom = 4096;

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

  // Numbers the symbols of the literals' characters, white space and ASCII
  // letters first: a scan of ordinary text then reads the first few entries
  // of each row, one or two cache lines of it. Registers every text
  // character that compares equal to each.
  void number_symbols(const std::vector<Text>& literals) {
    std::vector<char32_t> keys;
    std::unordered_set<char32_t> known;
    for (const Text& literal : literals) {
      for (char32_t c : literal) {
        if (known.insert(key_of(c)).second) keys.push_back(key_of(c));
      }
    }
    auto rank = [](char32_t key) { return key == kAnySpace || is_space(key) ? 0 : is_ascii_letter(key) ? 1 : 2; };
    std::stable_sort(keys.begin(), keys.end(), [&](char32_t a, char32_t b) { return rank(a) < rank(b); });
    for (char32_t key : keys) {
      const auto symbol = static_cast<uint32_t>(symbol_by_key_.size() + 1);
      symbol_by_key_.emplace(key, symbol);
      if (key == kAnySpace) space_symbol_ = symbol;
      std::vector<char32_t> equal;
      if (comparison_ == Case::kExact) {
        equal = {key};
      } else if (key == kAnySpace) {
        equal.assign(case_classes().spaces().begin(), case_classes().spaces().end());
      } else {
        equal = case_classes().members(key);
      }
      for (char32_t member : equal) {
        if (member < kDenseSymbols) {
          if (member >= dense_symbols_.size()) dense_symbols_.resize(member + 1, 0);
          dense_symbols_[member] = symbol;
        } else {
          sparse_symbols_[member] = symbol;
        }
      }
    }
  }

  uint32_t intern(char32_t c) const { return symbol_by_key_.at(key_of(c)); }

  // Under the host's ignore-case comparison every white space character is
  // one symbol, and a run of them counts as one (see read_slowly).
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

  // Symbols and the "in no literal" symbol 0; a row holds the next power
  // of two of entries, so that finding it is a shift.
  size_t symbol_count() const { return symbol_by_key_.size() + 1; }

  // One past the last of `state`'s edges.
  uint32_t edges_end(size_t state) const {
    return state + 1 < states_.size() ? states_[state + 1].first_edge : edge_end_;
  }

  int32_t transition(int32_t state, uint32_t symbol) const {
    const Edge* first = edges_.data() + states_[state].first_edge;
    const Edge* last = edges_.data() + edges_end(static_cast<size_t>(state));
    const Edge* found =
        std::lower_bound(first, last, symbol, [](const Edge& edge, uint32_t wanted) { return edge.symbol < wanted; });
    return found != last && found->symbol == symbol ? found->target : kNone;
  }

  int32_t step(int32_t state, uint32_t symbol) const {
    while (static_cast<size_t>(state) >= states_with_rows_) {
      if (const int32_t target = transition(state, symbol); target != kNone) return target;
      state = states_[state].fail;
    }
    return static_cast<int32_t>((rows_[(static_cast<size_t>(state) << row_shift_) | symbol] & kRowOf) >> row_shift_);
  }

  // The next state by the trie's edges and failure links alone, while the
  // rows are being built.
  int32_t next_by_edges(int32_t state, uint32_t symbol) const {
    for (;;) {
      if (const int32_t target = transition(state, symbol); target != kNone) return target;
      if (state == kRoot) return kRoot;
      state = states_[state].fail;
    }
  }

  // Reads the text a symbol at a time and calls `on_report(state, last)` at
  // every state where a literal ends, `last` being the index of the
  // character that took the automaton there, until it returns false.
  //
  // A long text is read by two cursors at once, one through each half: each
  // step waits for the table read of the step before, and two independent
  // chains of reads keep the processor busy in the wait.
  // The second cursor starts from the root enough symbols before the middle
  // that it is in the state a single reader would be in when it gets there
  // (a state stands for at most its depth of last symbols), and reports
  // only from the middle on.
  template <typename Char, typename OnReport>
  void walk(const Char* text, size_t length, OnReport&& on_report) const {
    if (length < kTwoCursorsFrom) {
      Cursor only{.end = length};
      finish(text, only, on_report);
      return;
    }
    const size_t middle = length / 2;
    Cursor first{.end = middle};
    Cursor second{.next = symbols_before(text, middle, deepest_), .end = length, .reports_from = middle};
    while (first.next < first.end && second.next < second.end) {
      if (!has_row(first)) {
        if (!read_slowly(text, first, on_report)) return;
      } else if (!has_row(second)) {
        if (!read_slowly(text, second, on_report)) return;
      } else {
        run_both_through_rows(text, first, second);
        for (Cursor* cursor : {&first, &second}) {
          if (cursor->stopped) {
            cursor->stopped = false;
            if (!report_if_due(*cursor, on_report)) return;
          } else if (cursor->next < cursor->end && !in_table(text[cursor->next])) {
            if (!read_slowly(text, *cursor, on_report)) return;
          }
        }
      }
    }
    if (finish(text, first, on_report)) finish(text, second, on_report);
  }

  struct Cursor {
    size_t next = 0;          // the next character to read
    size_t end = 0;           // where the cursor stops reading
    size_t reports_from = 0;  // an ending before this index is another cursor's to report
    int32_t state = kRoot;
    uint32_t previous = 0;  // the symbol last taken
    bool stopped = false;   // the fast loop stopped at the state it reached
  };

  bool has_row(const Cursor& cursor) const { return static_cast<size_t>(cursor.state) < states_with_rows_; }

  template <typename Char>
  bool in_table(Char c) const {
    return static_cast<char32_t>(c) < dense_symbols_.size();
  }

  // Reads on to the cursor's end; false when `on_report` asked to stop.
  template <typename Char, typename OnReport>
  bool finish(const Char* text, Cursor& cursor, OnReport& on_report) const {
    while (cursor.next < cursor.end) {
      if (has_row(cursor)) {
        run_through_rows(text, cursor);
        if (cursor.stopped) {
          cursor.stopped = false;
          if (!report_if_due(cursor, on_report)) return false;
          continue;
        }
        if (cursor.next == cursor.end) break;
      }
      if (!read_slowly(text, cursor, on_report)) return false;
    }
    return true;
  }

  template <typename OnReport>
  bool report_if_due(const Cursor& cursor, OnReport& on_report) const {
    const size_t last = cursor.next - 1;
    return !reports_[cursor.state] || last < cursor.reports_from || on_report(cursor.state, last);
  }

  // One character outside the symbol table, or read from a state without a
  // row.
  template <typename Char, typename OnReport>
  bool read_slowly(const Char* text, Cursor& cursor, OnReport& on_report) const {
    const uint32_t symbol = symbol_of(static_cast<char32_t>(text[cursor.next++]));
    // A run of white space is one symbol, in literals and text alike, so
    // that a literal "just\s+between" stands for any run between the words.
    if (symbol == space_symbol_ && symbol == cursor.previous && symbol != 0) return true;
    cursor.previous = symbol;
    cursor.state = step(cursor.state, symbol);
    return report_if_due(cursor, on_report);
  }

  // Where the `count` symbols before `at` begin (or 0), a run of white
  // space being one symbol that begins at its first character: where a
  // literal of that depth ending before `at` began, and the second cursor's
  // start.
  template <typename Char>
  size_t symbols_before(const Char* text, size_t at, uint32_t count) const {
    size_t first = at;
    for (uint32_t taken = 0; taken < count && first > 0; ++taken) {
      --first;
      if (space_symbol_ != 0 && symbol_of(static_cast<char32_t>(text[first])) == space_symbol_) {
        while (first > 0 && symbol_of(static_cast<char32_t>(text[first - 1])) == space_symbol_) --first;
      }
    }
    return first;
  }

  // What the fast loops share: the members they read, copied to locals that
  // they keep in registers (the build lets any store alias any member).
  struct Tables {
    const uint32_t* rows;
    unsigned shift;
    const uint32_t* symbols;
    size_t symbols_end;
    uint32_t space;  // no symbol when no literal holds white space: a compare that never holds
  };

  Tables tables() const {
    return Tables{rows_.data(), row_shift_, dense_symbols_.data(), dense_symbols_.size(),
                  space_symbol_ != 0 ? space_symbol_ : ~uint32_t{0}};
  }

  // One step of a fast loop from a state with a row: the symbol `symbol`
  // taken from `row`; true when the state reached stops the loop.
  static bool step_in_rows(const Tables& at, uint32_t symbol, size_t& row, uint32_t& previous) {
    if (symbol == at.space && previous == at.space) return false;
    previous = symbol;
    const uint32_t entry = at.rows[row + symbol];
    row = entry & kRowOf;
    return (entry & kStop) != 0;
  }

  // The loop where a scan spends its time, from a state with a row: reads
  // characters whose symbols are in the table and steps through rows until
  // a step reaches a state that reports or has no row (`stopped`), or until
  // the cursor's end or a character outside the table. It calls nothing.
  template <typename Char>
  void run_through_rows(const Char* text, Cursor& cursor) const {
    const Tables at = tables();
    size_t i = cursor.next;
    size_t row = static_cast<size_t>(cursor.state) << at.shift;
    uint32_t previous = cursor.previous;
    bool stopped = false;
    while (i < cursor.end && !stopped) {
      const auto c = static_cast<char32_t>(text[i]);
      if (c >= at.symbols_end) break;
      ++i;
      stopped = step_in_rows(at, at.symbols[c], row, previous);
    }
    cursor.next = i;
    cursor.state = static_cast<int32_t>(row >> at.shift);
    cursor.previous = previous;
    cursor.stopped = stopped;
  }

  // The same for two cursors, a character of each in turn, until either
  // stops or meets its end or a character outside the table.
  template <typename Char>
  void run_both_through_rows(const Char* text, Cursor& one, Cursor& other) const {
    const Tables at = tables();
    size_t i = one.next, j = other.next;
    size_t row_i = static_cast<size_t>(one.state) << at.shift;
    size_t row_j = static_cast<size_t>(other.state) << at.shift;
    uint32_t previous_i = one.previous, previous_j = other.previous;
    bool stopped_i = false, stopped_j = false;
    while (i < one.end && j < other.end) {
      const auto c = static_cast<char32_t>(text[i]);
      const auto d = static_cast<char32_t>(text[j]);
      if (c >= at.symbols_end || d >= at.symbols_end) break;
      ++i;
      ++j;
      stopped_i = step_in_rows(at, at.symbols[c], row_i, previous_i);
      stopped_j = step_in_rows(at, at.symbols[d], row_j, previous_j);
      if (stopped_i || stopped_j) break;
    }
    one.next = i;
    one.state = static_cast<int32_t>(row_i >> at.shift);
    one.previous = previous_i;
    one.stopped = stopped_i;
    other.next = j;
    other.state = static_cast<int32_t>(row_j >> at.shift);
    other.previous = previous_j;
    other.stopped = stopped_j;
  }

  // In state order, which is depth order: a state's failure link needs only
  // shallower states.
  void link_failures() {
    reports_.assign(states_.size(), 0);
    for (size_t id = 1; id < states_.size(); ++id) {
      State& current = states_[id];
      current.fail = current.parent == kRoot ? kRoot : next_by_edges(states_[current.parent].fail, current.via);
      current.next_ending = first_ending(current.fail);
      reports_[id] = current.literal_ends || current.next_ending > kRoot;
    }
  }

  // Rows for the shallowest states, in state order: a state's failure state
  // is shallower and has its row already. The root's row sends every symbol
  // without an edge back to the root.
  void add_rows() {
    while ((size_t{1} << row_shift_) < symbol_count()) ++row_shift_;
    if (states_.size() > (kRowOf >> row_shift_)) throw std::length_error("literal search: too many literals");
    states_with_rows_ = std::min(states_.size(), std::max<size_t>(1, kDenseRowEntries >> row_shift_));
    const size_t width = size_t{1} << row_shift_;
    rows_.assign(states_with_rows_ * width, row_entry(kRoot));
    for (size_t state = 0; state < states_with_rows_; ++state) {
      const auto row = rows_.begin() + static_cast<ptrdiff_t>(state * width);
      if (state != kRoot) {
        const auto fail_row = rows_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(states_[state].fail) * width);
        std::copy(fail_row, fail_row + static_cast<ptrdiff_t>(width), row);
      }
      const uint32_t end = edges_end(state);
      for (uint32_t edge = states_[state].first_edge; edge < end; ++edge) {
        row[edges_[edge].symbol] = row_entry(edges_[edge].target);
      }
    }
  }

  // A row entry: where the next state's row would begin, marked kStop when
  // that state reports or has no row, so that the scan's loop tests one bit.
  uint32_t row_entry(int32_t target) const {
    const bool stop = reports_[target] || static_cast<size_t>(target) >= states_with_rows_;
    return (static_cast<uint32_t>(target) << row_shift_) | (stop ? kStop : 0);
  }

  // The first state down `state`'s failure chain, itself included, where a
  // literal ends, or kNone.
  int32_t first_ending(int32_t state) const {
    return states_[state].literal_ends ? state : states_[state].next_ending;
  }

  // A state already seen had its whole chain marked then, so each state is
  // marked once and the scan stays linear. Returns how many were marked.
  size_t mark_endings_from(int32_t state, std::vector<bool>& seen) const {
    size_t marked = 0;
    int32_t ending = first_ending(state);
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
  // Rows of next states of states 0, 1, ..., 1 << row_shift_ entries each
  // (row_entry), so that the scan's loop steps with one add and one read.
  std::vector<uint32_t> rows_;
  unsigned row_shift_ = 0;
  size_t states_with_rows_ = 0;
  std::vector<uint8_t> reports_;   // per state: a literal other than the empty one ends there or down its chain
  std::vector<int32_t> end_states_;
  size_t distinct_ends_ = 0;
  uint32_t deepest_ = 0;  // the greatest depth of a state: the most symbols a state stands for
  std::vector<std::vector<uint32_t>> literals_ending_;  // per ending slot, the literals (equal ones) that end there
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
