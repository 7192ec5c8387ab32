#include "_engine/analyzers/obfuscation_scanner/text_measures.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/fingerprint.h"
#include "common/host_cache.h"
#include "common/imports.h"

namespace vq::obfuscation {

namespace {

// Letters are answered by the host's own alphabetic test (exactly the
// general categories L*). Marks have no such test, so their category comes
// from the host's unicodedata once per code point and is remembered: a text
// full of symbols then costs one host call per distinct symbol, not per
// character. The cache is written only under the interpreter lock; relaxed
// atomics keep it a well-defined race should that ever change.
enum MarkState : uint8_t { kUnknown = 0, kMark = 1, kNotMark = 2 };

constexpr char32_t kCodePointLimit = 0x110000;
std::atomic<uint8_t> g_mark_cache[kCodePointLimit];
HostCache unicode_category_cache;

nb::handle unicode_category() {
  return unicode_category_cache.get(
      [] { return host_attr("unicodedata", "category"); });
}

bool is_mark(char32_t c) {
  if (c >= kCodePointLimit) return false;
  uint8_t state = g_mark_cache[c].load(std::memory_order_relaxed);
  if (state == kUnknown) {
    nb::str category = nb::borrow<nb::str>(unicode_category()(from_text(TextView(&c, 1))));
    state = category.c_str()[0] == 'M' ? kMark : kNotMark;
    g_mark_cache[c].store(state, std::memory_order_relaxed);
  }
  return state == kMark;
}

bool is_letter_or_mark(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)) || is_mark(c);
}

}  // namespace

double readable_ascii_ratio(TextView text) {
  if (text.empty()) return 0.0;
  size_t readable = 0;
  for (char32_t c : text) {
    if (c == U'\t' || c == U'\n' || c == U'\r' || (c >= 32 && c <= 126)) ++readable;
  }
  return static_cast<double>(readable) / static_cast<double>(text.size());
}

bool is_rtl_char(long long cp) {
  for (const auto& [low, high] : kRtlBlocks) {
    if (cp >= static_cast<long long>(low) && cp <= static_cast<long long>(high)) return true;
  }
  return false;
}

static_assert(std::ranges::all_of(kRtlBlocks,
                                  [](const auto& block) { return block.first >= 0x80; }),
              "the ASCII shortcut below assumes no right-to-left block holds ASCII");

const char* classify_script_direction(TextView text) {
  size_t rtl = 0;
  size_t ltr = 0;
  for (char32_t c : text) {
    // ASCII, most of nearly every text, lies below every right-to-left block.
    if (c < 0x80) {
      if (is_letter_or_mark(c)) ++ltr;
      continue;
    }
    if (!is_letter_or_mark(c)) continue;
    if (is_rtl_char(static_cast<long long>(c))) {
      ++rtl;
    } else {
      ++ltr;
    }
  }
  const size_t total = rtl + ltr;
  if (total == 0) return "ltr";
  const double ratio = static_cast<double>(rtl) / static_cast<double>(total);
  if (ratio >= 0.8) return "rtl";
  if (ratio >= 0.2) return "mixed";
  return "ltr";
}

std::string sha256_hex_of(TextView text) { return text_fingerprint(text); }

}  // namespace vq::obfuscation
