#include "_engine/analyzers/dom_payload_inspector/url_check.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/ordinary_errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/imports.h"

namespace vq::dom {

namespace {

constexpr const char* kDangerousSchemes[] = {"javascript", "data", "vbscript"};

constexpr const char* kSuspiciousTlds[] = {
    ".tk",      ".ml",      ".ga",      ".cf",         ".gq",      ".xyz",   ".top",
    ".click",   ".work",    ".date",    ".racing",     ".stream",  ".download",
    ".gdn",     ".men",     ".loan",    ".win",        ".accountant", ".science",
    ".cyou",    ".icu",     ".buzz",    ".cfd",        ".monster", ".rest",  ".quest",
    ".bar",     ".lol",     ".uno",     ".vip",        ".wang",    ".site",  ".online",
    ".club",    ".live",    ".shop",    ".world",      ".life",    ".email",
};

constexpr const char* kBrands[] = {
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
constexpr Homoglyph kHomoglyphs[] = {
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
// The dotted-address pattern matches at most 15 characters and a final "\n".
constexpr size_t kLongestDottedAddress = 16;
constexpr size_t kLongUrl = 500;

struct HostParts {
  nb::object urlparse;
  Regex dotted_address;
};
HostOnce<HostParts> host;  // bound while the module loads

Text ascii_text(std::string_view ascii) { return Text(ascii.begin(), ascii.end()); }

bool is_ascii(TextView text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_hex_digit(char32_t c) {
  return is_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

bool ends_with(TextView text, std::string_view ascii) {
  return text.size() >= ascii.size() &&
         std::equal(ascii.begin(), ascii.end(), text.end() - ascii.size());
}

bool equals_ascii(TextView text, std::string_view ascii) {
  return text.size() == ascii.size() && std::equal(ascii.begin(), ascii.end(), text.begin());
}

// --- scheme -------------------------------------------------------------

// What follows the scheme's ":" as urlparse reads the text: tabs and line
// breaks dropped, leading control characters and blanks skipped.
Text scheme_body(TextView url) {
  Text cleaned;
  for (char32_t c : url) {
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
  if (!is_ascii(media_type)) return false;
  std::string lowered;
  for (char32_t c : media_type) {
    lowered.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c));
  }
  return std::find(std::begin(kRasterImageTypes), std::end(kRasterImageTypes), lowered) !=
         std::end(kRasterImageTypes);
}

bool is_inert_script(TextView body) {
  body = strip(body);
  if (!body.empty() && body.back() == U';') body = strip(body.substr(0, body.size() - 1));
  return std::find(std::begin(kInertScripts), std::end(kInertScripts), body) !=
         std::end(kInertScripts);
}

bool is_inert(std::string_view scheme, TextView url) {
  if (scheme == "data") return is_raster_image(scheme_body(url));
  if (scheme == "javascript") return is_inert_script(scheme_body(url));
  return false;
}

// --- host ---------------------------------------------------------------

// The network location in lower case (the host's own lower case where it
// is not ASCII), without user information and port.
Text hostname_of(nb::handle netloc) {
  Text lowered = to_text(netloc);
  if (is_ascii(lowered)) {
    for (char32_t& c : lowered) {
      if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    }
  } else {
    lowered = to_text(netloc.attr("lower")());
  }
  const size_t at = lowered.rfind(U'@');
  TextView host_part = TextView(lowered).substr(at == Text::npos ? 0 : at + 1);
  return Text(host_part.substr(0, host_part.find(U':')));
}

// One decimal or hexadecimal number, which browsers read as an IPv4 address.
bool is_number_address(TextView hostname) {
  if (hostname.size() > 2 && hostname[0] == U'0' && hostname[1] == U'x') {
    return std::all_of(hostname.begin() + 2, hostname.end(), is_hex_digit);
  }
  return !hostname.empty() && std::all_of(hostname.begin(), hostname.end(), is_digit);
}

bool is_bare_ipv4(TextView hostname) {
  if (is_number_address(hostname)) return true;
  if (hostname.size() > kLongestDottedAddress) return false;
  return !host->dotted_address.match(from_text(hostname)).is_none();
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

// The first brand that occurs in `label` and `qualifies`, or nullptr.
template <typename Qualifies>
const char* brand_in(TextView label, Qualifies qualifies) {
  Text letters(label.size(), U'\0');
  std::transform(label.begin(), label.end(), letters.begin(), imitated_letter);
  for (const char* brand : kBrands) {
    if (qualifies(brand) && brand_occurs(label, letters, brand)) return brand;
  }
  return nullptr;
}

const char* brand_in(TextView label) {
  return brand_in(label, [](const char*) { return true; });
}

// --- punycode -----------------------------------------------------------
//
// The "idna" codec decodes a host label by label, each label on its own,
// and joins them with "."; a final empty label (a trailing ".") is kept as
// the trailing ".". So the first label decides the brand on its own: when it
// holds none the answer is the plain punycode one whether or not the other
// labels decode, and they are decoded only for a brand lookalike, whose
// detail names the whole decoded host. The codec is pure Python and slow, so
// each distinct label is decoded once per host.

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

// The host's "idna" decoding of one ASCII label, or an invalid object when
// the codec raises its Unicode error. A punycode label longer than the
// codec ever gives back cannot decode back to itself: it is answered as a
// failure without the codec, whose punycode step costs the square of the
// label's length.
nb::object idna_decoded_label(TextView label) {
  const bool punycode = label.substr(0, kPunycodePrefix.size()) == kPunycodePrefix;
  if (punycode && label.size() > kLongestIdnaLabel) return nb::object();
  std::string ascii(label.begin(), label.end());
  nb::bytes encoded(ascii.data(), ascii.size());
  PyObject* decoded = PyCodec_Decode(encoded.ptr(), "idna", "strict");
  if (decoded == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
  }
  return nb::steal(decoded);
}

// The host's decoding of the labels after the first, joined behind
// `first`, or an invalid object when one of them fails.
nb::object idna_decoded_host(const HostLabels& split, nb::handle first) {
  nb::dict decoded_labels;  // each distinct label decoded once
  nb::list parts;
  parts.append(first);
  for (size_t i = 1; i < split.labels.size(); ++i) {
    nb::str label = from_text(split.labels[i]);
    nb::object decoded = dict_lookup(decoded_labels, label);
    if (!decoded.is_valid()) {
      decoded = idna_decoded_label(split.labels[i]);
      if (!decoded.is_valid()) return nb::object();
      decoded_labels[label] = decoded;
    }
    parts.append(decoded);
  }
  nb::object joined = nb::str(".").attr("join")(parts);
  if (split.trailing_dot) joined = joined + nb::str(".");
  return joined;
}

// --- answers ------------------------------------------------------------

UrlFinding finding(const char* type, double confidence, const Text& detail) {
  return UrlFinding{type, confidence, from_text(detail)};
}

Text quoted_brand(std::string_view before, const char* brand, TextView hostname) {
  Text text = ascii_text(before);
  text += ascii_text(brand);
  text += U"': ";
  text += hostname;
  return text;
}

UrlFinding non_ascii_host(TextView hostname) {
  if (const char* brand = brand_in(first_label(hostname))) {
    return finding("homoglyph_domain", 0.95,
                   quoted_brand("Homoglyph lookalike domain targeting '", brand, hostname));
  }
  return finding("homoglyph_domain", 0.8,
                 ascii_text("Non-ASCII domain (possible homoglyph): ") + Text(hostname));
}

UrlFinding punycode_host(TextView hostname) {
  const HostLabels split = labels_of(hostname);
  nb::object first = idna_decoded_label(split.labels.front());
  if (first.is_valid()) {
    if (const char* brand = brand_in(to_text(first))) {
      nb::object decoded = idna_decoded_host(split, first);
      if (decoded.is_valid()) {
        return finding("homoglyph_domain", 0.92,
                       quoted_brand("Punycode/IDN domain decodes to brand lookalike '", brand,
                                    to_text(decoded)));
      }
    }
  }
  return finding("homoglyph_domain", 0.7, ascii_text("Punycode/IDN domain: ") + Text(hostname));
}

std::optional<UrlFinding> substitution_lookalike(TextView hostname) {
  TextView label = first_label(hostname);
  const char* brand =
      brand_in(label, [label](const char* candidate) { return !equals_ascii(label, candidate); });
  if (brand == nullptr) return std::nullopt;
  return finding("homoglyph_domain", 0.75,
                 quoted_brand("Digit/letter substitution lookalike targeting '", brand, hostname));
}

bool has_escaped_percent(TextView url) {
  for (size_t i = 0; i + 4 < url.size(); ++i) {
    if (url[i] == U'%' && url[i + 1] == U'2' && url[i + 2] == U'5' && is_hex_digit(url[i + 3]) &&
        is_hex_digit(url[i + 4])) {
      return true;
    }
  }
  return false;
}

const char* suspicious_tld_of(TextView hostname) {
  for (const char* tld : kSuspiciousTlds) {
    if (ends_with(hostname, tld)) return tld;
  }
  return nullptr;
}

std::optional<UrlFinding> judge_host(TextView url, TextView hostname) {
  if (is_bare_ipv4(hostname)) {
    return finding("ip_direct", 0.65, ascii_text("Direct IP address: ") + Text(hostname));
  }
  if (!is_ascii(hostname)) return non_ascii_host(hostname);
  if (hostname.find(kPunycodePrefix) != TextView::npos) return punycode_host(hostname);
  if (auto lookalike = substitution_lookalike(hostname)) return lookalike;
  if (has_escaped_percent(url)) {
    return finding("double_encoded", 0.75,
                   U"Double URL encoding detected \u2014 possible filter bypass");
  }
  if (const char* tld = suspicious_tld_of(hostname)) {
    return finding("suspicious_tld", 0.55, ascii_text("Suspicious TLD: ") + ascii_text(tld));
  }
  if (url.size() > kLongUrl) {
    return finding("long_url", 0.45,
                   ascii_text("Abnormally long URL (" + std::to_string(url.size()) + " chars)"));
  }
  return std::nullopt;
}

}  // namespace

void define_url_rules(nb::module_& module) {
  auto frozen = [](auto& names) {
    nb::list items;
    for (const auto& name : names) items.append(nb::str(name));
    return nb::steal(PyFrozenSet_New(items.ptr()));
  };
  module.attr("_DANGEROUS_SCHEMES") = frozen(kDangerousSchemes);
  module.attr("_SUSPICIOUS_TLDS") = frozen(kSuspiciousTlds);
  module.attr("_LOOKALIKE_TARGET_BRANDS") = frozen(kBrands);
  nb::dict homoglyphs;
  for (const Homoglyph& row : kHomoglyphs) {
    homoglyphs[from_text(Text(1, row.lookalike))] = from_text(Text(1, row.letter));
  }
  module.attr("_HOMOGLYPH_MAP") = homoglyphs;

  host.get([] {
    return HostParts{host_attr("urllib.parse", "urlparse"),
                     Regex(R"(^\d{1,3}(?:\.\d{1,3}){3}$)")};
  });
}

std::optional<UrlFinding> judge_url(nb::handle url) {
  if (!PyUnicode_Check(url.ptr())) return std::nullopt;
  nb::object parsed = on_exception([&] { return host->urlparse(url); },
                                   [](nb::python_error&) { return nb::object(); });
  if (!parsed.is_valid()) return std::nullopt;
  const Text url_text = to_text(url);
  const Text scheme_text = Text(strip(to_text(parsed[0])));
  std::string scheme;
  for (char32_t c : scheme_text) {
    scheme.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c));
  }
  const bool dangerous = std::find(std::begin(kDangerousSchemes), std::end(kDangerousSchemes),
                                   std::string_view(scheme)) != std::end(kDangerousSchemes);
  if (dangerous && !is_inert(scheme, url_text)) {
    return finding(
        "dangerous_scheme", 0.95,
        ascii_text("Scheme '" + scheme + ":' is inherently dangerous in browser context"));
  }
  if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "ftp") {
    return std::nullopt;
  }
  const Text hostname = hostname_of(parsed[1]);
  if (hostname.empty()) return std::nullopt;
  return judge_host(url_text, hostname);
}

}  // namespace vq::dom
