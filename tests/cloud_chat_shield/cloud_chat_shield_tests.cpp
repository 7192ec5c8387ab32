// Plain C++ tests of the Azure client marks, called directly.
#include "check.h"
#include "_engine/providers/cloud_chat_shield/azure_marks.h"

using vq::cloud_chat_shield::holds_any;
using vq::cloud_chat_shield::kAzureTypeMarks;
using vq::cloud_chat_shield::kAzureUrlPatterns;

VQ_TEST(a_pattern_counts_anywhere_in_the_url) {
  VQ_CHECK(holds_any(U"https://res.openai.azure.com/", kAzureUrlPatterns));
  VQ_CHECK(holds_any(U"https://proxy.example/v1?upstream=gov.openai.azure.us", kAzureUrlPatterns));
  VQ_CHECK(holds_any(U"..azure.com", kAzureUrlPatterns));  // a partial match before the real one
  VQ_CHECK(!holds_any(U"https://tenant.azure.co", kAzureUrlPatterns));
  VQ_CHECK(!holds_any(U"", kAzureUrlPatterns));
}

VQ_TEST(code_points_beyond_ascii_never_stand_for_letters) {
  // U+0161 and U+0461 end in the byte of 'a': only the whole code point counts.
  VQ_CHECK(!holds_any(U"\u0161zure", kAzureTypeMarks));
  VQ_CHECK(!holds_any(U"\u0461zure", kAzureTypeMarks));
  VQ_CHECK(holds_any(U"<class 'vendor.azuresdk.client'>", kAzureTypeMarks));
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
