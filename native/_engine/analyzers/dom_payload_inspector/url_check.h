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
// Cost: linear in the URL's length. The scheme and network location come
// from the host's urlparse; the rules run in C++ but for three host calls
// where the host's own answer is wanted: the lower case of a non-ASCII
// network location, the dotted-address pattern on hosts short enough to
// match it, and the "idna" codec on punycode hosts. That codec is pure
// Python and takes time quadratic in a label's length: only the first label
// is decoded unless it holds a brand, each distinct label once, and a
// punycode label of 64 characters or more, which can never decode back to
// itself, is answered as a failed decoding without calling it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

namespace vq::dom {

namespace nb = nanobind;

struct UrlFinding {
  const char* signal_type;
  double confidence;
  nb::str detail;
};

// Binds `_DANGEROUS_SCHEMES`, `_SUSPICIOUS_TLDS`, `_LOOKALIKE_TARGET_BRANDS`
// and `_HOMOGLYPH_MAP` in `module` and readies the host functions the rules
// use. Call once, at load.
void define_url_rules(nb::module_& module);

// The answer of the first rule that answers for `url` (a host str), or none.
std::optional<UrlFinding> judge_url(nb::handle url);

}  // namespace vq::dom
