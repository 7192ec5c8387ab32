// Flag values of the host's `re` module, for code that reads or writes a
// pattern's flags without the host (regex.h compiles patterns with them).
#pragma once

namespace vq {

enum RegexFlag : int {
  kIgnoreCase = 2,
  kLocale = 4,
  kMultiline = 8,
  kDotAll = 16,
  kVerbose = 64,
  kAscii = 256,
};

}  // namespace vq
