// How a prefilter is built and run.
//
// Deriving a row's literal sets: a recursive-descent parser over the host
// `re` syntax computes, for every sub-pattern, two facts:
//   exact    the whole set of strings it can match, when that set is finite
//            and small (a literal, a small class, an alternation of such);
//   factors  literal sets such that every match contains a literal of each.
// A sequence joins runs of adjacent exact pieces into products (longer
// literals), an alternation unions one set per branch, a repeat with a
// minimum of one keeps its body's facts. Anything the parser does not
// know ends the derivation of that row (Unsupported), which then always
// runs.
//
// Searching: an Aho-Corasick automaton whose alphabet is the set of case
// classes (or code points) of the literals. A text character outside that
// alphabet can be part of no literal and sends the automaton back to its
// root with one table read.
#include "common/literal_prefilter.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "common/regex.h"

namespace vq {

// ---- Case classes -------------------------------------------------------------

namespace {

constexpr char32_t kCodeSpace = 0x110000;
// Stands for any white space (the host's `\s`) in a literal; outside the
// code space, so no text character is ever equal to it.
constexpr char32_t kAnySpace = kCodeSpace;

// Classes of code points joined by the host's simple case mappings; only
// code points in a class of two or more are stored.
class CaseClasses {
 public:
  CaseClasses() {
    std::vector<char32_t> parent(kCodeSpace);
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
    for (char32_t c = 0; c < kCodeSpace; ++c) {
      const char32_t lower = Py_UNICODE_TOLOWER(static_cast<Py_UCS4>(c));
      const char32_t upper = Py_UNICODE_TOUPPER(static_cast<Py_UCS4>(c));
      if (lower != c) join(c, lower);
      if (upper != c) join(c, upper);
    }
    for (char32_t c = 0; c < kCodeSpace; ++c) {
      const char32_t root = find(c);
      if (root == c) continue;
      roots_[c] = root;
      std::vector<char32_t>& members = members_[root];
      if (members.empty()) members.push_back(root);
      members.push_back(c);
    }
    // White space as the host's `\s` sees it, with the case class of each
    // member (there are none today), so that the class stays closed.
    for (char32_t c = 0; c < kCodeSpace; ++c) {
      if (!Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c))) continue;
      for (char32_t member : members(root(c))) spaces_.insert(member);
    }
  }

  bool is_space(char32_t c) const { return c == kAnySpace || spaces_.contains(c); }
  const std::set<char32_t>& spaces() const { return spaces_; }

  char32_t root(char32_t c) const {
    const auto found = roots_.find(c);
    return found == roots_.end() ? c : found->second;
  }

  // Every code point of `root`'s class, `root` included.
  std::vector<char32_t> members(char32_t root) const {
    const auto found = members_.find(root);
    return found == members_.end() ? std::vector<char32_t>{root} : found->second;
  }

 private:
  std::unordered_map<char32_t, char32_t> roots_;
  std::unordered_map<char32_t, std::vector<char32_t>> members_;
  std::set<char32_t> spaces_;
};

// Built on first use and kept for the process. Its initialiser makes no
// host call (the case mappings are plain table reads), so a function-local
// static is safe here.
const CaseClasses& case_classes() {
  static const CaseClasses* classes = new CaseClasses();
  return *classes;
}

}  // namespace

char32_t host_case_class(char32_t c) { return case_classes().root(c); }

// ---- The automaton -------------------------------------------------------------

class MultiLiteralSearch::Automaton {
 public:
  Automaton(const std::vector<Text>& literals, Case comparison) : comparison_(comparison) {
    states_.push_back(State{});
    std::unordered_map<uint64_t, int32_t> edges;
    for (const Text& literal : literals) end_states_.push_back(insert(literal, edges));
    flatten(edges);
    link_failures();
    fill_shallow_rows();
    number_endings();
  }

  uint32_t ending(size_t literal) const { return static_cast<uint32_t>(states_[end_states_[literal]].ending); }
  size_t endings() const { return ending_count_; }

  // The endings that occur in the text, each once, in the order found.
  template <typename Char>
  std::vector<uint32_t> scan(const Char* text, size_t length) const {
    std::vector<uint8_t> seen(ending_count_, 0);
    std::vector<uint32_t> found;
    mark_endings_from(kRoot, seen, found);  // empty literals
    int32_t state = kRoot;
    uint32_t previous = 0;
    for (size_t i = 0; i < length && found.size() < ending_count_; ++i) {
      const uint32_t symbol = symbol_of(static_cast<char32_t>(text[i]));
      // A run of white space is one symbol, in literals and text alike, so
      // that a literal "just\s+between" stands for any run between the words.
      if (symbol == space_symbol_ && previous == space_symbol_ && symbol != 0) continue;
      previous = symbol;
      // Most steps leave a state that has a row: taken here, without a call.
      if (symbol == 0) {
        state = kRoot;
      } else if (const int32_t row = states_[state].row; row != kNone) {
        state = rows_[row * row_width_ + symbol];
      } else {
        state = step(state, symbol);
      }
      if (const int32_t first = states_[state].first_ending; first != kNone && !seen[states_[first].ending]) {
        mark_endings_from(state, seen, found);
      }
    }
    return found;
  }

  // For each literal, whether it is among the `found` endings.
  std::vector<bool> literals_among(const std::vector<uint32_t>& found) const {
    std::vector<uint8_t> seen(ending_count_, 0);
    for (uint32_t ending : found) seen[ending] = 1;
    std::vector<bool> occurring;
    occurring.reserve(end_states_.size());
    for (int32_t end : end_states_) occurring.push_back(seen[states_[end].ending] != 0);
    return occurring;
  }

 private:
  static constexpr int32_t kNone = -1;
  static constexpr int32_t kRoot = 0;
  static constexpr size_t kDenseSymbols = 0x10000;
  static constexpr size_t kRowBytes = 64 * 1024;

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
    int32_t row = kNone;      // its row of full transitions, for a shallow state
    // The first state of the failure chain, itself included, where a
    // literal ends: the first to mark when the scan reaches this state.
    int32_t first_ending = kNone;
    int32_t ending = kNone;  // where a literal ends: its number among such states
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
      if (const int32_t row = states_[state].row; row != kNone) return rows_[row * row_width_ + symbol];
      if (const int32_t target = transition(state, symbol); target != kNone) return target;
      if (state == kRoot) return kRoot;
      state = states_[state].fail;
    }
  }

  // Full transition rows for the root and the states nearest to it, as many
  // as kRowBytes holds: a scan spends most of its steps there, and the
  // failure chain of a deeper state ends in one of them, so that a failed
  // step costs a table read instead of a search of every state on the
  // chain. Shallower states first, so that a row is filled from the rows of
  // the failure chain before it.
  void fill_shallow_rows() {
    row_width_ = symbol_by_key_.size() + 1;
    std::vector<int32_t> by_depth(states_.size());
    std::iota(by_depth.begin(), by_depth.end(), 0);
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [&](int32_t a, int32_t b) { return states_[a].depth < states_[b].depth; });
    const size_t rows = std::clamp<size_t>(kRowBytes / (row_width_ * sizeof(int32_t)), 1, states_.size());
    rows_.assign(rows * row_width_, kRoot);
    for (size_t row = 0; row < rows; ++row) {
      const int32_t state = by_depth[row];
      for (uint32_t symbol = 1; symbol < row_width_; ++symbol) {
        const int32_t target = transition(state, symbol);
        rows_[row * row_width_ + symbol] =
            target != kNone ? target : state == kRoot ? kRoot : step(states_[state].fail, symbol);
      }
      states_[state].row = static_cast<int32_t>(row);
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
    for (size_t id = 0; id < states_.size(); ++id) {
      State& state = states_[id];
      state.first_ending = state.literal_ends ? static_cast<int32_t>(id) : state.next_ending;
    }
  }

  // Numbers the states where literals end, so that a scan marks endings in
  // an array of their own, a few hundred bytes rather than one per state.
  void number_endings() {
    for (int32_t end : end_states_) {
      if (states_[end].ending == kNone) states_[end].ending = static_cast<int32_t>(ending_count_++);
    }
  }

  // A state already seen had its whole chain marked then, so each state is
  // marked once and the scan stays linear.
  void mark_endings_from(int32_t state, std::vector<uint8_t>& seen, std::vector<uint32_t>& found) const {
    for (int32_t at = states_[state].first_ending; at != kNone && !seen[states_[at].ending];
         at = states_[at].next_ending) {
      seen[states_[at].ending] = 1;
      found.push_back(static_cast<uint32_t>(states_[at].ending));
    }
  }

  Case comparison_;
  uint32_t space_symbol_ = 0;  // 0 when no literal holds white space
  std::vector<State> states_;
  std::vector<Edge> edges_;
  uint32_t edge_end_ = 0;
  std::vector<int32_t> rows_;  // fill_shallow_rows
  size_t row_width_ = 0;
  std::vector<int32_t> end_states_;  // per literal
  size_t ending_count_ = 0;
  std::unordered_map<char32_t, uint32_t> symbol_by_key_;
  std::vector<uint32_t> dense_symbols_;
  std::unordered_map<char32_t, uint32_t> sparse_symbols_;
};

MultiLiteralSearch::MultiLiteralSearch(const std::vector<Text>& literals, Case comparison)
    : automaton_(std::make_unique<Automaton>(literals, comparison)) {}

MultiLiteralSearch::~MultiLiteralSearch() = default;
MultiLiteralSearch::MultiLiteralSearch(MultiLiteralSearch&&) noexcept = default;

std::vector<bool> MultiLiteralSearch::occurring(TextView text) const {
  return automaton_->literals_among(endings_occurring(text));
}

std::vector<bool> MultiLiteralSearch::occurring(nb::handle str) const {
  return automaton_->literals_among(endings_occurring(str));
}

uint32_t MultiLiteralSearch::ending(size_t literal) const { return automaton_->ending(literal); }

size_t MultiLiteralSearch::endings() const { return automaton_->endings(); }

std::vector<uint32_t> MultiLiteralSearch::endings_occurring(TextView text) const {
  return automaton_->scan(text.data(), text.size());
}

std::vector<uint32_t> MultiLiteralSearch::endings_occurring(nb::handle str) const {
  PyObject* text = str.ptr();
  if (!PyUnicode_Check(text)) throw nb::type_error("expected str");
  const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  // The str is immutable and the caller's reference keeps it alive, so its
  // storage may be read without the lock.
  auto scan = [&] {
    switch (kind) {
      case PyUnicode_1BYTE_KIND:
        return automaton_->scan(static_cast<const Py_UCS1*>(data), length);
      case PyUnicode_2BYTE_KIND:
        return automaton_->scan(static_cast<const Py_UCS2*>(data), length);
      default:
        return automaton_->scan(static_cast<const Py_UCS4*>(data), length);
    }
  };
  if (length < LiteralPrefilter::kReleaseLockLength) return scan();
  nb::gil_scoped_release unlocked;
  return scan();
}

// ---- Deriving literal sets from a pattern -------------------------------------

namespace {

constexpr size_t kMaxExactStrings = 64;   // an exact language larger than this is dropped
constexpr size_t kMaxClassMembers = 16;   // a larger class counts as "anything"
constexpr size_t kMaxLiteralLength = 64;
constexpr unsigned long kUnbounded = ~0UL;

using LiteralSet = std::set<Text>;

struct Unsupported {};

struct Facts {
  std::optional<LiteralSet> exact;
  std::vector<LiteralSet> factors;
};

Facts anything() { return Facts{}; }
Facts zero_width() { return Facts{LiteralSet{Text()}, {}}; }
Facts one_of(const LiteralSet& strings) { return Facts{strings, {}}; }
Facts character(char32_t c) { return one_of(LiteralSet{Text(1, c)}); }

bool usable(const LiteralSet& set) { return !set.empty() && !set.contains(Text()); }

std::optional<LiteralSet> product(const LiteralSet& heads, const LiteralSet& tails) {
  if (heads.size() * tails.size() > kMaxExactStrings) return std::nullopt;
  LiteralSet joined;
  for (const Text& head : heads) {
    for (const Text& tail : tails) {
      if (head.size() + tail.size() > kMaxLiteralLength) return std::nullopt;
      joined.insert(head + tail);
    }
  }
  return joined;
}

// Longer shortest literal first (rarer in text), then fewer literals.
bool better(const LiteralSet& a, const LiteralSet& b) {
  auto shortest = [](const LiteralSet& set) {
    size_t least = kMaxLiteralLength + 1;
    for (const Text& literal : set) least = std::min(least, literal.size());
    return least;
  };
  if (shortest(a) != shortest(b)) return shortest(a) > shortest(b);
  return a.size() < b.size();
}

std::optional<LiteralSet> best_set(const Facts& facts) {
  std::optional<LiteralSet> best;
  auto consider = [&](const LiteralSet& set) {
    if (usable(set) && (!best || better(set, *best))) best = set;
  };
  for (const LiteralSet& set : facts.factors) consider(set);
  if (facts.exact) consider(*facts.exact);
  return best;
}

Facts sequence_of(const std::vector<Facts>& items) {
  Facts joined;
  std::optional<LiteralSet> whole = LiteralSet{Text()};
  for (const Facts& item : items) {
    if (whole) whole = item.exact ? product(*whole, *item.exact) : std::nullopt;
  }
  joined.exact = whole;

  std::optional<LiteralSet> run;
  auto close_run = [&] {
    if (run && usable(*run)) joined.factors.push_back(*run);
    run.reset();
  };
  for (const Facts& item : items) {
    if (!item.exact) {
      close_run();
      joined.factors.insert(joined.factors.end(), item.factors.begin(), item.factors.end());
      continue;
    }
    if (run) {
      if (std::optional<LiteralSet> longer = product(*run, *item.exact)) {
        run = std::move(longer);
        continue;
      }
      close_run();
    }
    run = item.exact;
  }
  close_run();
  return joined;
}

Facts alternatives_of(const std::vector<Facts>& branches) {
  Facts joined;
  LiteralSet all;
  bool finite = true;
  for (const Facts& branch : branches) {
    if (!branch.exact) {
      finite = false;
      break;
    }
    all.insert(branch.exact->begin(), branch.exact->end());
  }
  if (finite && all.size() <= kMaxExactStrings) joined.exact = all;

  LiteralSet any_branch;
  for (const Facts& branch : branches) {
    const std::optional<LiteralSet> best = best_set(branch);
    if (!best) return joined;
    any_branch.insert(best->begin(), best->end());
  }
  joined.factors.push_back(any_branch);
  return joined;
}

// Whether every string of `set` is one white space character: a run of
// those, however long, is one white space symbol to the automaton.
bool single_spaces(const LiteralSet& set) {
  return !set.empty() && std::all_of(set.begin(), set.end(), [](const Text& literal) {
    return literal.size() == 1 && case_classes().is_space(literal[0]);
  });
}

Facts repeated(const Facts& body, unsigned long least, unsigned long most) {
  if (least == 1 && most == 1) return body;
  Facts out;
  if (most > 0 && body.exact && single_spaces(*body.exact)) {
    out.exact = LiteralSet{Text(1, kAnySpace)};
    if (least == 0) out.exact->insert(Text());
    return out;
  }
  if (least == 0) {
    if (most == 0) return zero_width();
    if (most == 1 && body.exact) {
      out.exact = *body.exact;
      out.exact->insert(Text());
    }
    return out;
  }
  out.factors = body.factors;
  if (body.exact && usable(*body.exact)) out.factors.push_back(*body.exact);
  return out;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A recursive-descent reader of the host `re` syntax, computing Facts.
class PatternReader {
 public:
  explicit PatternReader(TextView source) : source_(source) {}

  Facts read() {
    Facts facts = alternation();
    if (!at_end()) throw Unsupported{};
    return facts;
  }

 private:
  bool at_end() const { return position_ >= source_.size(); }
  char32_t peek() const { return source_[position_]; }
  char32_t take() {
    if (at_end()) throw Unsupported{};
    return source_[position_++];
  }
  bool take_if(char32_t c) {
    if (at_end() || peek() != c) return false;
    ++position_;
    return true;
  }

  Facts alternation() {
    std::vector<Facts> branches{sequence()};
    while (take_if(U'|')) branches.push_back(sequence());
    return branches.size() == 1 ? branches.front() : alternatives_of(branches);
  }

  Facts sequence() {
    std::vector<Facts> items;
    while (!at_end() && peek() != U'|' && peek() != U')') items.push_back(quantified(atom()));
    return sequence_of(items);
  }

  // `{m}`, `{m,}`, `{,n}`, `{m,n}` at the current position, as the host
  // reads them; anything else (`{}` included) leaves `{` a literal.
  std::optional<std::pair<unsigned long, unsigned long>> counted_repeat() {
    if (at_end() || peek() != U'{') return std::nullopt;
    size_t at = position_ + 1;
    auto digits = [&] {
      std::optional<unsigned long> value;
      while (at < source_.size() && is_digit(source_[at])) {
        value = value.value_or(0) * 10 + (source_[at++] - U'0');
        if (*value > 1'000'000'000UL) throw Unsupported{};
      }
      return value;
    };
    if (at < source_.size() && source_[at] == U'}') return std::nullopt;
    const std::optional<unsigned long> least = digits();
    std::optional<unsigned long> most = least;
    if (at < source_.size() && source_[at] == U',') {
      ++at;
      most = digits();
      if (!most) most = kUnbounded;
    }
    if (at >= source_.size() || source_[at] != U'}') return std::nullopt;
    position_ = at + 1;
    return std::make_pair(least.value_or(0), *most);
  }

  Facts quantified(Facts atom_facts) {
    if (at_end()) return atom_facts;
    std::optional<std::pair<unsigned long, unsigned long>> bounds;
    if (take_if(U'*')) {
      bounds = {0, kUnbounded};
    } else if (take_if(U'+')) {
      bounds = {1, kUnbounded};
    } else if (take_if(U'?')) {
      bounds = {0, 1};
    } else {
      bounds = counted_repeat();
    }
    if (!bounds) return atom_facts;
    if (!take_if(U'?')) take_if(U'+');  // lazy or possessive: same matches
    if (!at_end() && (peek() == U'*' || peek() == U'+' || peek() == U'?')) throw Unsupported{};
    if (counted_repeat()) throw Unsupported{};
    return repeated(atom_facts, bounds->first, bounds->second);
  }

  Facts atom() {
    const char32_t c = peek();
    switch (c) {
      case U'(':
        ++position_;
        return group();
      case U'[':
        ++position_;
        return character_class();
      case U'.':
        ++position_;
        return anything();
      case U'^':
      case U'$':
        ++position_;
        return zero_width();
      case U'\\':
        ++position_;
        return escape();
      case U'*':
      case U'+':
      case U'?':
        throw Unsupported{};
      case U'{':
        if (counted_repeat()) throw Unsupported{};
        ++position_;
        return character(c);
      default:
        ++position_;
        return character(c);
    }
  }

  Facts group() {
    if (!take_if(U'?')) return closed(alternation());
    const char32_t kind = take();
    if (kind == U':' || kind == U'>') return closed(alternation());
    if (kind == U'=' || kind == U'!') {
      closed(alternation());
      return zero_width();
    }
    if (kind == U'<' && (take_if(U'=') || take_if(U'!'))) {
      closed(alternation());
      return zero_width();
    }
    if (kind == U'P' && take_if(U'<')) {
      while (take() != U'>') {
      }
      return closed(alternation());
    }
    throw Unsupported{};  // inline flags, named back-references, conditionals, comments
  }

  Facts closed(Facts inner) {
    if (!take_if(U')')) throw Unsupported{};
    return inner;
  }

  static char32_t hex_value(TextView digits) {
    char32_t value = 0;
    for (char32_t d : digits) {
      value <<= 4;
      if (d >= U'0' && d <= U'9') value |= d - U'0';
      else if (d >= U'a' && d <= U'f') value |= d - U'a' + 10;
      else if (d >= U'A' && d <= U'F') value |= d - U'A' + 10;
      else throw Unsupported{};
    }
    if (value >= kCodeSpace) throw Unsupported{};
    return value;
  }

  // The code point of an escape that stands for one character, or nothing
  // for a class escape (`\d`, `\s`, `\w` and their negations).
  std::optional<char32_t> escaped_character(char32_t c) {
    switch (c) {
      case U'n': return U'\n';
      case U't': return U'\t';
      case U'r': return U'\r';
      case U'f': return U'\f';
      case U'v': return U'\v';
      case U'a': return U'\a';
      case U'd': case U'D': case U's': case U'S': case U'w': case U'W':
        return std::nullopt;
      case U'x': case U'u': case U'U': {
        const size_t width = c == U'x' ? 2 : c == U'u' ? 4 : 8;
        if (position_ + width > source_.size()) throw Unsupported{};
        const char32_t value = hex_value(source_.substr(position_, width));
        position_ += width;
        return value;
      }
      default:
        // Digits (back-references, octal), \N{...} and unknown letters.
        if (is_digit(c) || (c < 0x80 && std::isalpha(static_cast<int>(c)))) throw Unsupported{};
        return c;
    }
  }

  Facts escape() {
    const char32_t c = take();
    if (c == U'b' || c == U'B' || c == U'A' || c == U'Z') return zero_width();
    if (c == U's') return character(kAnySpace);
    const std::optional<char32_t> single = escaped_character(c);
    return single ? character(*single) : anything();
  }

  // One member of a class: a code point, or nothing for a class escape.
  std::optional<char32_t> class_member() {
    const char32_t c = take();
    if (c != U'\\') return c;
    const char32_t escaped = take();
    if (escaped == U'b') return U'\b';
    return escaped_character(escaped);
  }

  Facts character_class() {
    const bool negated = take_if(U'^');
    bool wide = negated;
    LiteralSet members;
    bool first = true;
    while (first || peek_class_end() == false) {
      first = false;
      const std::optional<char32_t> low = class_member();
      if (!low) {
        wide = true;
        continue;
      }
      char32_t high = *low;
      if (position_ + 1 < source_.size() && peek() == U'-' && source_[position_ + 1] != U']') {
        ++position_;
        const std::optional<char32_t> end = class_member();
        if (!end || *end < *low) throw Unsupported{};
        high = *end;
      }
      if (wide || high - *low >= kMaxClassMembers) {
        wide = true;
        continue;
      }
      for (char32_t member = *low; member <= high; ++member) members.insert(Text(1, member));
      if (members.size() > kMaxClassMembers) wide = true;
    }
    take();  // the closing ']'
    return wide ? anything() : one_of(members);
  }

  bool peek_class_end() const {
    if (at_end()) throw Unsupported{};
    return peek() == U']';
  }

  TextView source_;
  size_t position_ = 0;
};

// The literal sets of one row, or none when it must always run.
std::vector<LiteralSet> literal_sets_of(const PatternSource& pattern) {
  if (pattern.flags & kVerbose) return {};
  try {
    const Facts facts = PatternReader(pattern.source).read();
    std::vector<LiteralSet> sets;
    for (const LiteralSet& set : facts.factors) {
      if (usable(set)) sets.push_back(set);
    }
    if (facts.exact && usable(*facts.exact)) sets.push_back(*facts.exact);
    return sets;
  } catch (const Unsupported&) {
    return {};
  }
}

}  // namespace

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
  std::vector<std::vector<uint32_t>> literals_by_set;
  for (const PatternSource& pattern : patterns) {
    const std::vector<LiteralSet> sets = literal_sets_of(pattern);
    for (const LiteralSet& set : sets) {
      std::vector<uint32_t> ids;
      for (const Text& literal : set) {
        const auto [slot, added] = literal_ids.try_emplace(literal, static_cast<uint32_t>(literals.size()));
        if (added) literals.push_back(literal);
        ids.push_back(slot->second);
      }
      set_rows_.push_back(static_cast<uint32_t>(sets_by_row_.size()));
      literals_by_set.push_back(std::move(ids));
    }
    sets_by_row_.push_back(static_cast<uint32_t>(sets.size()));
  }
  search_ = std::make_unique<MultiLiteralSearch>(literals, MultiLiteralSearch::Case::kHostIgnoreCase);
  sets_by_ending_.resize(search_->endings());
  for (uint32_t set = 0; set < literals_by_set.size(); ++set) {
    for (uint32_t literal : literals_by_set[set]) sets_by_ending_[search_->ending(literal)].push_back(set);
  }
}

std::vector<bool> LiteralPrefilter::rows_for(const std::vector<uint32_t>& endings) const {
  std::vector<uint8_t> set_met(set_rows_.size(), 0);
  std::vector<uint32_t> sets_met(sets_by_row_.size(), 0);
  for (uint32_t ending : endings) {
    for (uint32_t set : sets_by_ending_[ending]) {
      if (set_met[set]) continue;
      set_met[set] = 1;
      ++sets_met[set_rows_[set]];
    }
  }
  std::vector<bool> rows(sets_by_row_.size());
  for (size_t row = 0; row < rows.size(); ++row) rows[row] = sets_met[row] == sets_by_row_[row];
  return rows;
}

std::vector<bool> LiteralPrefilter::candidates(TextView text) const {
  return rows_for(search_->endings_occurring(text));
}

std::vector<bool> LiteralPrefilter::candidates(nb::handle str) const {
  return rows_for(search_->endings_occurring(str));
}

}  // namespace vq
