#include "mention_search.h"

#include <cstdint>
#include <unordered_map>

namespace vq::plan_graph {

namespace {

constexpr int32_t kNone = -1;
constexpr int32_t kRoot = 0;

struct State {
  int32_t parent = kNone;
  char32_t via = 0;  // the code point on the edge from `parent`
  uint32_t depth = 0;
  int32_t fail = kRoot;
  // The nearest state down the failure chain (itself excluded) where a name
  // ends, so reporting every name that ends at a position walks names only.
  int32_t next_ending = kNone;
  bool name_ends = false;
};

class Automaton {
 public:
  explicit Automaton(const std::vector<Text>& names) : states_(1) {
    end_of_name_.reserve(names.size());
    for (const Text& name : names) end_of_name_.push_back(insert(name));
    link_failures();
  }

  std::vector<bool> scan(TextView text) const {
    std::vector<bool> seen(states_.size(), false);
    mark_endings_from(kRoot, seen);  // empty names
    int32_t state = kRoot;
    for (char32_t c : text) {
      state = step(state, c);
      mark_endings_from(state, seen);
    }
    std::vector<bool> occurring;
    occurring.reserve(end_of_name_.size());
    for (int32_t end : end_of_name_) occurring.push_back(seen[end]);
    return occurring;
  }

 private:
  // All edges in one table: most states have a single child, and one map
  // per state would cost far more than the edge itself.
  static uint64_t edge_key(int32_t state, char32_t c) {
    return (static_cast<uint64_t>(state) << 32) | static_cast<uint64_t>(c);
  }

  int32_t transition(int32_t state, char32_t c) const {
    auto found = edges_.find(edge_key(state, c));
    return found == edges_.end() ? kNone : found->second;
  }

  int32_t insert(const Text& name) {
    int32_t state = kRoot;
    for (char32_t c : name) {
      auto [slot, added] = edges_.try_emplace(edge_key(state, c), static_cast<int32_t>(states_.size()));
      if (added) states_.push_back(State{state, c, states_[state].depth + 1});
      state = slot->second;
    }
    states_[state].name_ends = true;
    return state;
  }

  int32_t step(int32_t state, char32_t c) const {
    for (;;) {
      if (int32_t target = transition(state, c); target != kNone) return target;
      if (state == kRoot) return kRoot;
      state = states_[state].fail;
    }
  }

  // Shallower states first, so a state's failure link is ready before any
  // deeper state follows it.
  void link_failures() {
    std::vector<std::vector<int32_t>> by_depth;
    for (int32_t state = 1; state < static_cast<int32_t>(states_.size()); ++state) {
      const uint32_t depth = states_[state].depth;
      if (by_depth.size() <= depth) by_depth.resize(depth + 1);
      by_depth[depth].push_back(state);
    }
    for (const std::vector<int32_t>& level : by_depth) {
      for (int32_t state : level) {
        State& current = states_[state];
        current.fail = current.parent == kRoot ? kRoot : step(states_[current.parent].fail, current.via);
        const State& fail = states_[current.fail];
        current.next_ending = fail.name_ends ? current.fail : fail.next_ending;
      }
    }
  }

  // A state already seen had its whole chain marked then, so each state is
  // marked once and the scan stays linear.
  void mark_endings_from(int32_t state, std::vector<bool>& seen) const {
    int32_t ending = states_[state].name_ends ? state : states_[state].next_ending;
    while (ending != kNone && !seen[ending]) {
      seen[ending] = true;
      ending = states_[ending].next_ending;
    }
  }

  std::vector<State> states_;
  std::unordered_map<uint64_t, int32_t> edges_;
  std::vector<int32_t> end_of_name_;
};

}  // namespace

std::vector<bool> names_occurring_in(const std::vector<Text>& names, TextView text) {
  return Automaton(names).scan(text);
}

}  // namespace vq::plan_graph
