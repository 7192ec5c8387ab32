#include "_engine/analyzers/dom_payload_inspector/url_check.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

namespace vq::dom {

namespace {

// Media types of data: URLs that only ever draw a picture.
constexpr std::string_view kRasterImageTypes[] = {
    "image/png",  "image/gif",   "image/jpeg",     "image/jpg",    "image/webp",
    "image/bmp",  "image/x-ms-bmp", "image/x-icon", "image/vnd.microsoft.icon",
};

// Bodies of javascript: URLs that do nothing, once blanks and one final ";"
// are dropped.
constexpr std::u32string_view kInertScripts[] = {U"", U"void(0)", U"void 0"};

constexpr std::u32string_view kPunycodePrefix = U"xn--";
// The idna codec only gives back labels shorter than this.
constexpr size_t kLongestIdnaLabel = 63;
constexpr size_t kLongUrl = 500;

Text ascii_text(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

Text copy_of(StoredText text) {
  return text.visit([](const auto* units, size_t length) { return Text(units, units + length); });
}

bool is_ascii(TextView text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// The ASCII lower case of an ASCII text.
std::string ascii_lowered(TextView ascii) {
  std::string lowered;
  for (char32_t c : ascii) lowered.push_back(static_cast<char>(ascii_lower(c)));
  return lowered;
}

bool ends_with(TextView text, std::string_view ascii) {
  return text.size() >= ascii.size() &&
         std::equal(ascii.begin(), ascii.end(), text.end() - ascii.size());
}

bool equals_ascii(TextView text, std::string_view ascii) {
  return text.size() == ascii.size() && std::equal(ascii.begin(), ascii.end(), text.begin());
}

template <typename Table>
bool holds(const Table& table, std::string_view word) {
  return std::find(std::begin(table), std::end(table), word) != std::end(table);
}

// --- scheme -------------------------------------------------------------

// What follows the scheme's ":" as urlparse reads the text: tabs and line
// breaks dropped, leading control characters and blanks skipped.
Text scheme_body(StoredText url) {
  Text cleaned;
  for (size_t i = 0; i < url.size(); ++i) {
    const char32_t c = url[i];
    if (c != U'\t' && c != U'\r' && c != U'\n') cleaned.push_back(c);
  }
  size_t start = 0;
  while (start < cleaned.size() && cleaned[start] <= U' ') ++start;
  const size_t colon = cleaned.find(U':', start);
  return colon == Text::npos ? Text() : cleaned.substr(colon + 1);
}

bool is_raster_image(TextView body) {
  const size_t end = body.find_first_of(U";,");
  if (end == TextView::npos) return false;
  TextView media_type = strip(body.substr(0, end));
  return is_ascii(media_type) && holds(kRasterImageTypes, ascii_lowered(media_type));
}

bool is_inert_script(TextView body) {
  body = strip(body);
  if (!body.empty() && body.back() == U';') body = strip(body.substr(0, body.size() - 1));
  return std::find(std::begin(kInertScripts), std::end(kInertScripts), body) !=
         std::end(kInertScripts);
}

bool is_inert(std::string_view scheme, StoredText url) {
  if (scheme == "data") return is_raster_image(scheme_body(url));
  if (scheme == "javascript") return is_inert_script(scheme_body(url));
  return false;
}

// --- host ---------------------------------------------------------------

// The network location in lower case (str.lower() where it is not ASCII),
// without user information and port.
Text hostname_of(StoredText netloc) {
  // Lowered and cut in place: a network location may be as long as the page.
  Text hostname = copy_of(netloc);
  if (is_ascii(hostname)) {
    for (char32_t& c : hostname) c = ascii_lower(c);
  } else {
    hostname = lower(hostname);
  }
  const size_t at = hostname.rfind(U'@');
  if (at != Text::npos) hostname.erase(0, at + 1);
  const size_t port = hostname.find(U':');
  if (port != Text::npos) hostname.resize(port);
  return hostname;
}

// One decimal or hexadecimal number, which browsers read as an IPv4 address.
bool is_number_address(TextView hostname) {
  if (hostname.size() > 2 && hostname[0] == U'0' && hostname[1] == U'x') {
    return std::all_of(hostname.begin() + 2, hostname.end(), is_ascii_hex_digit);
  }
  return !hostname.empty() && std::all_of(hostname.begin(), hostname.end(), is_ascii_digit);
}

bool is_bare_ipv4(TextView hostname, UrlHostAnswers& host) {
  if (is_number_address(hostname)) return true;
  return hostname.size() <= kLongestDottedAddress && host.is_dotted_address(hostname);
}

TextView first_label(TextView hostname) { return hostname.substr(0, hostname.find(U'.')); }

// --- brands -------------------------------------------------------------

char32_t imitated_letter(char32_t c) {
  for (const Homoglyph& row : kHomoglyphs) {
    if (row.lookalike == c) return row.letter;
  }
  return c;
}

// Does `brand` occur in `label` once every lookalike is read as its letter?
bool brand_occurs(TextView label, const Text& letters, std::string_view brand) {
  if (brand.size() > label.size()) return false;
  for (size_t start = 0; start + brand.size() <= label.size(); ++start) {
    size_t matched = 0;
    while (matched < brand.size()) {
      const char32_t wanted = static_cast<unsigned char>(brand[matched]);
      const size_t at = start + matched;
      if (letters[at] != wanted && !(label[at] == U'1' && wanted == U'l')) break;
      ++matched;
    }
    if (matched == brand.size()) return true;
  }
  return false;
}

// The first brand that occurs in `label` and `qualifies`, or none.
template <typename Qualifies>
std::optional<std::string_view> brand_in(TextView label, Qualifies qualifies) {
  Text letters(label.size(), U'\0');
  std::transform(label.begin(), label.end(), letters.begin(), imitated_letter);
  for (std::string_view brand : kBrands) {
    if (qualifies(brand) && brand_occurs(label, letters, brand)) return brand;
  }
  return std::nullopt;
}

std::optional<std::string_view> brand_in(TextView label) {
  return brand_in(label, [](std::string_view) { return true; });
}

// --- punycode -----------------------------------------------------------
//
// The "idna" codec decodes a host label by label, each label on its own,
// and joins them with "."; a final empty label (a trailing ".") is kept as
// the trailing ".". So the first label decides the brand on its own: when it
// holds none the answer is the plain punycode one whether or not the other
// labels decode, and they are decoded only for a brand lookalike, whose
// detail names the whole decoded host. The codec is slow, so each distinct
// label is decoded once per host.

struct HostLabels {
  std::vector<TextView> labels;
  bool trailing_dot = false;
};

HostLabels labels_of(TextView hostname) {
  HostLabels out;
  size_t start = 0;
  while (true) {
    const size_t end = hostname.find(U'.', start);
    const size_t length = end == TextView::npos ? TextView::npos : end - start;
    out.labels.push_back(hostname.substr(start, length));
    if (end == TextView::npos) break;
    start = end + 1;
  }
  if (out.labels.size() > 1 && out.labels.back().empty()) {
    out.labels.pop_back();
    out.trailing_dot = true;
  }
  return out;
}

// The codec's decoding of one label. A punycode label longer than the codec
// ever gives back cannot decode back to itself: it fails without the codec,
// whose punycode step costs the square of the label's length.
std::optional<Text> decoded_label(TextView label, UrlHostAnswers& host) {
  const bool punycode = label.substr(0, kPunycodePrefix.size()) == kPunycodePrefix;
  if (punycode && label.size() > kLongestIdnaLabel) return std::nullopt;
  return host.idna_decoded(label);
}

// The decoding of the labels after the first, joined behind `first`, or
// none when one of them fails.
std::optional<Text> decoded_host(const HostLabels& split, const Text& first, UrlHostAnswers& host) {
  std::unordered_map<Text, Text> decoded_labels;  // each distinct label decoded once
  Text joined = first;
  for (size_t i = 1; i < split.labels.size(); ++i) {
    const Text label(split.labels[i]);
    auto found = decoded_labels.find(label);
    if (found == decoded_labels.end()) {
      std::optional<Text> decoded = decoded_label(label, host);
      if (!decoded) return std::nullopt;
      found = decoded_labels.emplace(label, std::move(*decoded)).first;
    }
    joined += U'.';
    joined += found->second;
  }
  if (split.trailing_dot) joined += U'.';
  return joined;
}

// --- answers ------------------------------------------------------------

UrlFinding finding(const char* type, double confidence, Text detail) {
  return UrlFinding{type, confidence, std::move(detail)};
}

Text quoted_brand(std::string_view before, std::string_view brand, TextView hostname) {
  Text text = ascii_text(before);
  text += ascii_text(brand);
  text += U"': ";
  text += hostname;
  return text;
}

UrlFinding non_ascii_host(TextView hostname) {
  if (auto brand = brand_in(first_label(hostname))) {
    return finding("homoglyph_domain", 0.95,
                   quoted_brand("Homoglyph lookalike domain targeting '", *brand, hostname));
  }
  return finding("homoglyph_domain", 0.8,
                 ascii_text("Non-ASCII domain (possible homoglyph): ") + Text(hostname));
}

UrlFinding punycode_host(TextView hostname, UrlHostAnswers& host) {
  const HostLabels split = labels_of(hostname);
  if (std::optional<Text> first = decoded_label(split.labels.front(), host)) {
    if (auto brand = brand_in(*first)) {
      if (std::optional<Text> decoded = decoded_host(split, *first, host)) {
        return finding("homoglyph_domain", 0.92,
                       quoted_brand("Punycode/IDN domain decodes to brand lookalike '", *brand,
                                    *decoded));
      }
    }
  }
  return finding("homoglyph_domain", 0.7, ascii_text("Punycode/IDN domain: ") + Text(hostname));
}

std::optional<UrlFinding> substitution_lookalike(TextView hostname) {
  TextView label = first_label(hostname);
  auto brand = brand_in(label, [label](std::string_view candidate) { return !equals_ascii(label, candidate); });
  if (!brand) return std::nullopt;
  return finding("homoglyph_domain", 0.75,
                 quoted_brand("Digit/letter substitution lookalike targeting '", *brand, hostname));
}

bool has_escaped_percent(StoredText url) {
  return url.visit([](const auto* units, size_t length) {
    for (size_t i = 0; i + 4 < length; ++i) {
      if (units[i] == U'%' && units[i + 1] == U'2' && units[i + 2] == U'5' && is_ascii_hex_digit(units[i + 3]) &&
          is_ascii_hex_digit(units[i + 4])) {
        return true;
      }
    }
    return false;
  });
}

std::optional<std::string_view> suspicious_tld_of(TextView hostname) {
  for (std::string_view tld : kSuspiciousTlds) {
    if (ends_with(hostname, tld)) return tld;
  }
  return std::nullopt;
}

std::optional<UrlFinding> judge_host(StoredText url, TextView hostname, UrlHostAnswers& host) {
  if (is_bare_ipv4(hostname, host)) {
    return finding("ip_direct", 0.65, ascii_text("Direct IP address: ") + Text(hostname));
  }
  if (!is_ascii(hostname)) return non_ascii_host(hostname);
  if (hostname.find(kPunycodePrefix) != TextView::npos) return punycode_host(hostname, host);
  if (auto lookalike = substitution_lookalike(hostname)) return lookalike;
  if (has_escaped_percent(url)) {
    return finding("double_encoded", 0.75,
                   U"Double URL encoding detected \u2014 possible filter bypass");
  }
  if (auto tld = suspicious_tld_of(hostname)) {
    return finding("suspicious_tld", 0.55, ascii_text("Suspicious TLD: ") + ascii_text(*tld));
  }
  if (url.size() > kLongUrl) {
    return finding("long_url", 0.45,
                   ascii_text("Abnormally long URL (" + std::to_string(url.size()) + " chars)"));
  }
  return std::nullopt;
}

}  // namespace

std::optional<UrlFinding> judge_url(StoredText url, StoredText scheme_text, StoredText netloc,
                                    UrlHostAnswers& host) {
  // urlparse's scheme is ASCII.
  const std::string scheme = ascii_lowered(strip(copy_of(scheme_text)));
  if (holds(kDangerousSchemes, scheme) && !is_inert(scheme, url)) {
    return finding(
        "dangerous_scheme", 0.95,
        ascii_text("Scheme '" + scheme + ":' is inherently dangerous in browser context"));
  }
  if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "ftp") {
    return std::nullopt;
  }
  const Text hostname = hostname_of(netloc);
  if (hostname.empty()) return std::nullopt;
  return judge_host(url, hostname, host);
}

}  // namespace vq::dom
