// What marks a client as an Azure client, as text tests over code points.
//
// A base URL names Azure when, lower-cased, it holds one of the host-name
// patterns anywhere: a plain substring test over scheme, host, path and
// query alike. A client's type names Azure when its lower-cased text form
// (module path and class name) holds "azure". The lower-casing is the
// caller's (str.lower of the host text form).
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "common/text_view.h"

namespace vq::cloud_chat_shield {

// Resource endpoints, the Azure cloud in general (which the first and last
// contain), the government cloud's OpenAI host and Cognitive Services; in
// the order they are tried.
inline constexpr std::array<std::string_view, 4> kAzureUrlPatterns = {
    ".openai.azure.com",
    ".azure.com",
    "openai.azure.us",
    "cognitiveservices.azure.com",
};

inline constexpr std::array<std::string_view, 1> kAzureTypeMarks = {"azure"};

// Whether `text` holds one of the ASCII `patterns` anywhere.
bool holds_any(TextView text, std::span<const std::string_view> patterns);

}  // namespace vq::cloud_chat_shield
