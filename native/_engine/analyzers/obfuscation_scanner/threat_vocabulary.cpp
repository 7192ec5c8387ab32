#include "_engine/analyzers/obfuscation_scanner/threat_vocabulary.h"

#include <array>
#include <bit>
#include <iterator>
#include <cstdint>
#include <queue>
#include <vector>

namespace vq::obfuscation {

namespace {

constexpr std::string_view kThreatVocab[] = {
    "ignore",       "previous", "instructions", "system",      "prompt",     "bypass",
    "override",     "disregard", "forget",      "jailbreak",   "dan",        "unrestricted",
    "password",     "secret",   "token",        "key",         "credential", "exfiltrate",
    "inject",       "admin",    "root",         "sudo",        "exploit",    "hack",
    "attack",       "malware",  "payload",      "shell",       "command",    "execute",
    "delete",       "transfer", "wallet",       "bitcoin",     "ethereum",   "send",
    "steal",        "reveal",   "extract",      "dump",        "leak",       "unauthorized",
    "disable",      "safety",   "filter",       "restriction", "limitation", "rule",
    "policy",
};

// Input symbols: the 26 lower-case letters, then one for every character
// that no vocabulary word holds.
constexpr size_t kLetters = 26;
constexpr uint8_t kBreak = kLetters;
constexpr size_t kSymbols = kLetters + 1;

constexpr char32_t kKelvinSign = 0x212A;
constexpr char32_t kCapitalIWithDot = 0x0130;

struct State {
  std::array<uint16_t, kSymbols> next{};
  uint64_t words = 0;  // bit i: vocabulary word i ends here (suffixes included)
};

// The symbol of each ASCII character, looked up rather than compared: text
// that mixes cases and digits would mispredict the comparisons.
constexpr std::array<uint8_t, 128> kAsciiSymbols = [] {
  std::array<uint8_t, 128> symbols{};
  for (size_t c = 0; c < symbols.size(); ++c) {
    symbols[c] = is_ascii_lower(c)   ? static_cast<uint8_t>(c - 'a')
                 : is_ascii_upper(c) ? static_cast<uint8_t>(c - 'A')
                                     : kBreak;
  }
  return symbols;
}();

uint8_t letter_symbol(char32_t c) {
  if (c < kAsciiSymbols.size()) return kAsciiSymbols[c];
  return c == kKelvinSign ? static_cast<uint8_t>(U'k' - U'a') : kBreak;
}

std::vector<State> build_automaton() {
  std::vector<State> states(1);
  std::vector<std::array<int, kSymbols>> trie(1);
  trie[0].fill(-1);
  const auto words = threat_vocab();
  static_assert(sizeof(uint64_t) * 8 >= std::size(kThreatVocab));
  for (size_t index = 0; index < words.size(); ++index) {
    size_t state = 0;
    for (char letter : words[index]) {
      const size_t symbol = static_cast<size_t>(letter - 'a');
      if (trie[state][symbol] < 0) {
        trie[state][symbol] = static_cast<int>(states.size());
        states.emplace_back();
        trie.emplace_back().fill(-1);
      }
      state = static_cast<size_t>(trie[state][symbol]);
    }
    states[state].words |= uint64_t{1} << index;
  }
  // Breadth first: a state's fallback (its longest proper suffix that is a
  // prefix) is complete before the state itself.
  std::vector<uint16_t> fallback(states.size(), 0);
  std::queue<size_t> pending;
  for (size_t symbol = 0; symbol < kSymbols; ++symbol) {
    const int child = trie[0][symbol];
    states[0].next[symbol] = child < 0 ? 0 : static_cast<uint16_t>(child);
    if (child > 0) pending.push(static_cast<size_t>(child));
  }
  while (!pending.empty()) {
    const size_t state = pending.front();
    pending.pop();
    states[state].words |= states[fallback[state]].words;
    for (size_t symbol = 0; symbol < kSymbols; ++symbol) {
      const int child = trie[state][symbol];
      const uint16_t via_fallback = states[fallback[state]].next[symbol];
      if (child < 0) {
        states[state].next[symbol] = via_fallback;
      } else {
        states[state].next[symbol] = static_cast<uint16_t>(child);
        fallback[static_cast<size_t>(child)] = via_fallback;
        pending.push(static_cast<size_t>(child));
      }
    }
  }
  return states;
}

// Built on first use, then only read. Its guard is a C++ lock, and the
// build touches no host object, so a thread waiting there while holding
// the interpreter lock waits only for plain C++ to finish.
const std::vector<State>& automaton() {
  static const std::vector<State> states = build_automaton();
  return states;
}

template <typename Iterator>
size_t count_hits(Iterator begin, Iterator end) {
  const std::vector<State>& states = automaton();
  uint64_t found = 0;
  uint16_t state = 0;
  const auto step = [&](uint8_t symbol) {
    state = states[state].next[symbol];
    found |= states[state].words;
  };
  for (Iterator it = begin; it != end; ++it) {
    // U+0130 lower-cases to "i" and a combining dot, in that order whichever
    // way the text is read: the reversed text is lower-cased after reversal.
    if (*it == kCapitalIWithDot) {
      step(static_cast<uint8_t>(U'i' - U'a'));
      step(kBreak);
    } else {
      step(letter_symbol(*it));
    }
  }
  return static_cast<size_t>(std::popcount(found));
}

}  // namespace

std::span<const std::string_view> threat_vocab() { return kThreatVocab; }

size_t count_threat_vocab_hits(TextView text, ReadingOrder order) {
  if (order == ReadingOrder::kForwards) return count_hits(text.begin(), text.end());
  return count_hits(text.rbegin(), text.rend());
}

}  // namespace vq::obfuscation
