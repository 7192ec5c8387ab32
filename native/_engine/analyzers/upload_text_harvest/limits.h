// The limits and constants of document extraction, as the module binds them
// when it loads (module_state.cpp). Every operation reads the bound names at
// each use, so a caller that rebinds one changes it; these are the values
// before that, and the default router time-out.
#pragma once

namespace vq::harvest {

inline constexpr long long kMaxFileBytes = 15 * 1024 * 1024;
inline constexpr long long kMaxPdfPages = 300;
inline constexpr long long kMaxZipEntries = 4000;
inline constexpr long long kMaxZipUncompressed = 120 * 1024 * 1024;
inline constexpr long long kExtractTimeoutSeconds = 25;
inline constexpr long long kSubprocessTimeoutSeconds = 30;
inline constexpr long long kMaxTextChars = 20000;
// The child process's address-space and CPU-time limits.
inline constexpr long long kRlimitAddressSpaceBytes = 1024 * 1024 * 1024;
inline constexpr long long kRlimitCpuSeconds = 20;
// Endings of the namespace-qualified tags of text runs and paragraphs in
// office XML.
inline constexpr const char* kTextTagSuffix = "}t";
inline constexpr const char* kParaTagSuffix = "}p";

}  // namespace vq::harvest
