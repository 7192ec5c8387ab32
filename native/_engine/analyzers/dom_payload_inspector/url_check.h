// The URL rules: one URL text judged by an ordered list of rules, the first
// rule that answers ending the check.
//
//    1  the host's urlparse rejects the text              nothing
//    2  javascript:, data: or vbscript: scheme            dangerous_scheme  0.95
//    3  any other scheme but http, https, ftp             nothing
//    4  no host                                           nothing
//    5  host is a bare IPv4 address                       ip_direct         0.65
//    6  host has non-ASCII characters                     homoglyph_domain  0.95 / 0.8
//    7  host has a punycode ("xn--") label                homoglyph_domain  0.92 / 0.7
//    8  first label holds a brand with other characters   homoglyph_domain  0.75
//    9  an escaped percent sign "%25" before two hex digits double_encoded 0.75
//   10  host ends in a suspicious top-level domain        suspicious_tld    0.55
//   11  more than 500 characters                          long_url          0.45
//
// Rules 6 to 8 look for a brand in the host's first label after sending
// lookalike characters to the letters they imitate; the digit "1" stands for
// both "i" and "l".
//
// Ordinary constructs that the rules would otherwise flag pass:
// - a data: URL of a raster image (png, gif, jpeg, webp, bmp, ico; never svg)
//   and a javascript: URL whose body is void(0), void 0, empty or ";" are not
//   dangerous schemes (they fall to rule 3);
// - the host is read without its user information ("a@1.2.3.4" is the
//   address 1.2.3.4), and a host written as one decimal or hexadecimal number
//   ("3232235777", "0xc0a80101") is a bare IPv4 address too;
// - two percent escapes in a row are ordinary encoding, not double encoding.
//
// Rule 1 is the host's, and so are two answers the rules ask for on the way
// (UrlHostAnswers): the dotted-address pattern on hosts short enough to
// match it, and the "idna" codec on punycode labels. That codec is pure
// Python and takes time quadratic in a label's length: only the first label
// is decoded unless it holds a brand, each distinct label once, and a
// punycode label of 64 characters or more, which can never decode back to
// itself, is answered as a failed decoding without asking.
//
// Cost: linear in the URL's length, no interpreter (url_check_host.h
// gives the host's parts).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/text_view.h"

namespace vq::dom {

inline constexpr std::string_view kDangerousSchemes[] = {"javascript", "data", "vbscript"};

inline constexpr std::string_view kSuspiciousTlds[] = {
    ".tk",      ".ml",      ".ga",      ".cf",         ".gq",      ".xyz",   ".top",
    ".click",   ".work",    ".date",    ".racing",     ".stream",  ".download",
    ".gdn",     ".men",     ".loan",    ".win",        ".accountant", ".science",
    ".cyou",    ".icu",     ".buzz",    ".cfd",        ".monster", ".rest",  ".quest",
    ".bar",     ".lol",     ".uno",     ".vip",        ".wang",    ".site",  ".online",
    ".club",    ".live",    ".shop",    ".world",      ".life",    ".email",
};

inline constexpr std::string_view kBrands[] = {
    "google",  "paypal",  "apple",    "microsoft", "amazon",     "facebook",
    "linkedin", "twitter", "instagram", "github",   "gitlab",     "anthropic",
    "openai",  "halvoria", "velquora", "netflix",  "spotify",    "dropbox",
    "salesforce", "stripe", "twilio",  "cloudflare",
};

struct Homoglyph {
  char32_t lookalike;
  char32_t letter;
};
// Cyrillic small er is the letter that looks like "p". The digit "1" is
// listed as "i"; brand searches also try it as "l".
inline constexpr Homoglyph kHomoglyphs[] = {
    {U'\u0430', U'a'}, {U'\u0435', U'e'}, {U'\u043E', U'o'}, {U'\u0440', U'p'},
    {U'\u0441', U'c'}, {U'\u0445', U'x'}, {U'\u0443', U'y'}, {U'\u0456', U'i'},
    {U'\u0410', U'A'}, {U'\u0412', U'B'}, {U'\u0415', U'E'}, {U'\u041A', U'K'},
    {U'\u041C', U'M'}, {U'\u041D', U'H'}, {U'\u041E', U'O'}, {U'\u0420', U'P'},
    {U'\u0421', U'C'}, {U'\u0422', U'T'}, {U'\u0425', U'X'}, {U'\u03B1', U'a'},
    {U'\u03B5', U'e'}, {U'\u03BF', U'o'}, {U'\u03C1', U'p'}, {U'\u03BD', U'v'},
    {U'\u03B9', U'i'}, {U'\u0131', U'i'}, {U'\u01A0', U'O'}, {U'\u01A1', U'o'},
    {U'\u00F8', U'o'}, {U'\u00D8', U'O'}, {U'\u00E9', U'e'}, {U'\u00E0', U'a'},
    {U'0', U'o'},      {U'1', U'i'},      {U'3', U'e'},      {U'4', U'a'},
    {U'5', U's'},
};

// The dotted-address pattern matches at most 15 characters and a final "\n".
inline constexpr size_t kLongestDottedAddress = 16;

// What the rules ask of the host on the way; each answer is the host's own.
class UrlHostAnswers {
 public:
  // Whether the pattern ^\d{1,3}(?:\.\d{1,3}){3}$ matches `hostname`; asked
  // only of hosts of at most kLongestDottedAddress code points.
  virtual bool is_dotted_address(TextView hostname) = 0;
  // The "idna" codec's decoding of one ASCII label, or none when the codec
  // fails with its Unicode error (any other failure leaves as it is).
  virtual std::optional<Text> idna_decoded(TextView label) = 0;

 protected:
  ~UrlHostAnswers() = default;
};

struct UrlFinding {
  const char* signal_type;
  double confidence;
  Text detail;
};

// The answer of the first rule that answers for `url`, whose scheme and
// network location the host's urlparse gave as `scheme` and `netloc`; none
// when no rule answers. The texts are read in place.
std::optional<UrlFinding> judge_url(StoredText url, StoredText scheme, StoredText netloc, UrlHostAnswers& host);

}  // namespace vq::dom
