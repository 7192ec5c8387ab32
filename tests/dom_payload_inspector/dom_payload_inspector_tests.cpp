// Plain C++ tests of the HTML inspector's pure parts, called directly: the
// URL rules with the host's answers stood in for, the clip-rectangle scanner,
// the case folding and the script rows' start search. The comparisons with
// the host's patterns and parser are the Python tests'.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "_engine/analyzers/dom_payload_inspector/clip_rectangle.h"
#include "_engine/analyzers/dom_payload_inspector/script_scan.h"
#include "_engine/analyzers/dom_payload_inspector/url_check.h"
#include "common/case_fold.h"

using vq::Text;
using vq::TextView;

namespace {

// The host's answers, from fixed tables, with every question kept.
class StandInHost final : public vq::dom::UrlHostAnswers {
 public:
  std::vector<Text> dotted_addresses;
  std::map<Text, Text> idna;  // labels that decode; every other label fails
  std::vector<Text> asked;

  bool is_dotted_address(TextView hostname) override {
    asked.emplace_back(hostname);
    for (const Text& address : dotted_addresses) {
      if (address == hostname) return true;
    }
    return false;
  }
  std::optional<Text> idna_decoded(TextView label) override {
    asked.emplace_back(label);
    auto found = idna.find(Text(label));
    if (found == idna.end()) return std::nullopt;
    return found->second;
  }
};

struct Judged {
  std::string signal_type;  // "" when no rule answers
  double confidence = 0;
  Text detail;
};

// `url` judged with the scheme and network location urlparse would give it.
Judged judge(TextView url, TextView scheme, TextView netloc, StandInHost& host) {
  std::optional<vq::dom::UrlFinding> found = vq::dom::judge_url(url, scheme, netloc, host);
  if (!found) return {};
  return {found->signal_type, found->confidence, found->detail};
}

Judged judge(TextView url, TextView scheme, TextView netloc) {
  StandInHost host;
  return judge(url, scheme, netloc, host);
}

}  // namespace

VQ_TEST(schemes_that_only_draw_or_do_nothing_pass) {
  struct Row {
    TextView url, scheme;
    const char* signal_type;
  };
  const Row rows[] = {
      {U"javascript:alert(1)", U"javascript", "dangerous_scheme"},
      {U"javascript: void(0) ; ", U"javascript", ""},
      {U"javascript:", U"javascript", ""},
      {U"javascript:void 0;;", U"javascript", "dangerous_scheme"},  // one final ";" only
      {U"data:image/PNG;base64,AA", U"data", ""},
      {U"data:image/svg+xml,<svg/>", U"data", "dangerous_scheme"},
      {U"data:image/png", U"data", "dangerous_scheme"},  // no ";" or "," ends the type
      {U"vbscript:x", U"vbscript", "dangerous_scheme"},
      {U"mailto:a@b.tk", U"mailto", ""},
  };
  for (const Row& row : rows) VQ_CHECK(judge(row.url, row.scheme, U"").signal_type == row.signal_type);
  VQ_CHECK(judge(U"data:text/html,x", U"data", U"").detail ==
           U"Scheme 'data:' is inherently dangerous in browser context");
}

VQ_TEST(addresses_are_read_without_user_information_and_port) {
  StandInHost host;
  host.dotted_addresses = {U"1.2.3.4"};
  const Judged dotted = judge(U"http://u:p@1.2.3.4:8080/", U"http", U"u:p@1.2.3.4:8080", host);
  VQ_CHECK(dotted.signal_type == "ip_direct" && dotted.detail == U"Direct IP address: 1.2.3.4");
  // A single number is an address without asking the host's pattern, and a
  // host too long for that pattern is not asked either.
  StandInHost quiet;
  VQ_CHECK(judge(U"http://3232235777/", U"http", U"3232235777", quiet).signal_type == "ip_direct");
  VQ_CHECK(judge(U"http://0XC0A80101/", U"http", U"0XC0A80101", quiet).signal_type == "ip_direct");
  VQ_CHECK(judge(U"http://0x/", U"http", U"0x", quiet).signal_type.empty());
  VQ_CHECK(judge(U"http://1234.5678.9012.3456/", U"http", U"1234.5678.9012.3456", quiet).signal_type.empty());
  VQ_CHECK(quiet.asked == std::vector<Text>{U"0x"});
  VQ_CHECK(judge(U"/relative/%2541", U"", U"").signal_type.empty());
}

VQ_TEST(lookalike_hosts_name_the_brand_they_imitate) {
  struct Row {
    TextView netloc;
    const char* signal_type;
    double confidence;
    TextView detail;
  };
  const Row rows[] = {
      // Cyrillic capitals are lowered by str.lower() before the map is read.
      {U"G\u041E\u041EGLE.com", "homoglyph_domain", 0.95,
       U"Homoglyph lookalike domain targeting 'google': g\u043e\u043egle.com"},
      {U"caf\u00e9.example", "homoglyph_domain", 0.8,
       U"Non-ASCII domain (possible homoglyph): caf\u00e9.example"},
      {U"paypal-secure.com", "homoglyph_domain", 0.75,
       U"Digit/letter substitution lookalike targeting 'paypal': paypal-secure.com"},
      {U"1inkedin.com", "homoglyph_domain", 0.75,
       U"Digit/letter substitution lookalike targeting 'linkedin': 1inkedin.com"},
      {U"paypal.com", "", 0, U""},
      {U"www.paypal-secure.com", "", 0, U""},  // only the first label is searched
  };
  for (const Row& row : rows) {
    const Judged judged = judge(Text(U"http://") + Text(row.netloc) + U"/", U"http", row.netloc);
    VQ_CHECK(judged.signal_type == row.signal_type);
    VQ_CHECK(judged.confidence == row.confidence);
    VQ_CHECK(judged.detail == row.detail);
  }
}

VQ_TEST(punycode_labels_are_decoded_once_and_only_when_needed) {
  StandInHost host;
  host.idna = {{U"xn--pypal-4ve", U"p\u0430ypal"}, {U"xn--b", U"\u00e9"}, {U"com", U"com"}};
  const TextView netloc = U"xn--pypal-4ve.xn--b.xn--b.com.";
  const Judged brand = judge(Text(U"http://") + Text(netloc), U"http", netloc, host);
  VQ_CHECK(brand.confidence == 0.92);
  VQ_CHECK(brand.detail ==
           U"Punycode/IDN domain decodes to brand lookalike 'paypal': p\u0430ypal.\u00e9.\u00e9.com.");
  VQ_CHECK((host.asked == std::vector<Text>{U"xn--pypal-4ve", U"xn--b", U"com"}));

  // Without a brand in the first label the other labels are never decoded;
  // a failing label and an overlong one give the plain answer.
  StandInHost plain;
  plain.idna = {{U"xn--b", U"\u00e9"}};
  VQ_CHECK(judge(U"http://xn--b.xn--zz.example", U"http", U"xn--b.xn--zz.example", plain).confidence == 0.7);
  VQ_CHECK(plain.asked == std::vector<Text>{U"xn--b"});
  const Text overlong = U"xn--" + Text(60, U'a');
  StandInHost unasked;
  const Judged too_long = judge(U"http://" + overlong, U"http", overlong, unasked);
  VQ_CHECK(too_long.confidence == 0.7 && too_long.detail == U"Punycode/IDN domain: " + overlong);
  VQ_CHECK(unasked.asked.empty());
}

VQ_TEST(later_rules_see_the_whole_url) {
  VQ_CHECK(judge(U"http://a.com/%2541", U"http", U"a.com").signal_type == "double_encoded");
  VQ_CHECK(judge(U"http://a.com/%C3%A9%20", U"http", U"a.com").signal_type.empty());
  VQ_CHECK(judge(U"http://a.com/%25g1", U"http", U"a.com").signal_type.empty());
  VQ_CHECK(judge(U"http://win.tk/", U"http", U"win.tk").detail == U"Suspicious TLD: .tk");
  VQ_CHECK(judge(U"http://win.tk./", U"http", U"win.tk.").signal_type.empty());
  const Text at_limit = U"http://a.com/" + Text(487, U'b');
  VQ_CHECK(at_limit.size() == 500 && judge(at_limit, U"http", U"a.com").signal_type.empty());
  VQ_CHECK(judge(at_limit + U"b", U"http", U"a.com").detail == U"Abnormally long URL (501 chars)");
}

VQ_TEST(clip_rectangles_need_four_zeros_opening_and_closing_the_body) {
  struct Row {
    TextView style;
    bool hides;
  };
  const Row rows[] = {
      {U"clip:rect(0 0 0 0)", true},
      {U"CLIP : Rect ( 0px, 0, 0, 0 ) ", true},
      {U"color:red;\u3000clip:rect(0000)", true},  // any white space before a declaration
      {U"cl\u0131p:rect(0 0 0 0)", true},          // dotless i matches "i" ignoring case
      {U"clip:rect(0 0 0)", false},
      {U"clip:rect(0 0 0 1px)", false},
      {U"clip:rect(1px 0 0 0 0)", false},
      {U"clip:rect(0 0 0 0", false},
      {U"x-clip:rect(0 0 0 0)", false},
      // A body runs to the first ")", ";" and "(" included.
      {U"clip:rect(0 x;clip:rect(0 0 0 0)", true},
      {U"clip:rect(0 1;clip:rect(0 0 0 0 1)", false},
      {U"clip:rect(0 0 0 0 x);clip:rect(0 0 0 0)", true},
      {U"clip:rect(0;;;;;;;;", false},
  };
  for (const Row& row : rows) VQ_CHECK(vq::dom::has_zero_clip_rectangle(row.style) == row.hides);
}

VQ_TEST(folding_keeps_positions_and_the_host_ignore_case_letters) {
  const uint16_t wide[] = {u'E', 0x0130, 0x212A, 0x017F, 0x00E9, 0x0131};
  const std::string folded = vq::folded(vq::StoredText(wide, 6));
  VQ_CHECK(folded == std::string("eiks") + vq::kNoAscii + "i");
  VQ_CHECK(vq::dom::has_javascript_scheme(TextView(U"JavaScr\u0130pt:x")));
  VQ_CHECK(!vq::dom::has_javascript_scheme(TextView(U"javascript")));
  VQ_CHECK(!vq::dom::has_javascript_scheme(TextView(U" javascript:")));
}

namespace {

const vq::dom::ScriptRow& row_of(std::string_view signal_type) {
  for (const vq::dom::ScriptRow& row : vq::dom::kScriptRows) {
    if (row.signal_type == signal_type) return row;
  }
  return vq::dom::kScriptRows[0];
}

std::optional<size_t> start_in(std::string_view signal_type, TextView source) {
  return vq::dom::earliest_start(row_of(signal_type), vq::folded(source));
}

}  // namespace

VQ_TEST(script_rows_are_searched_from_their_word_on) {
  VQ_CHECK(start_in("eval_execution", U"x = EVAL (y)") == 4u);
  VQ_CHECK(start_in("cookie_access", U"document.\u212Aookie") == std::nullopt);  // no "c" lookalike
  VQ_CHECK(start_in("xhr_request", U"new Image(); XMLHttpRequest") == 0u);
  VQ_CHECK(start_in("xhr_request", U"new Image()") == std::nullopt);
  VQ_CHECK(start_in("xhr_request", U"x = XMLHttpRequest") == std::nullopt);
}

VQ_TEST(base64_rows_start_at_a_quote_before_a_long_enough_run) {
  const Text run(120, U'A');
  VQ_CHECK(start_in("base64_payload", U"x='" + run) == 2u);
  VQ_CHECK(start_in("base64_payload", U"x='" + run.substr(1)) == std::nullopt);
  VQ_CHECK(start_in("base64_payload", run + U"'") == std::nullopt);  // a run needs a quote before it
  // A run broken by a character outside the class starts again after it.
  VQ_CHECK(start_in("base64_payload", U"\"AB-\"" + run) == 4u);
  VQ_CHECK(start_in("base64_payload", U"\"" + Text(60, U'A') + U"=" + run) == std::nullopt);
}

VQ_TEST(excerpts_take_twenty_code_points_either_side_stripped) {
  const Text source = Text(30, U'a') + U" \tMATCH\n " + Text(30, U'b');
  const Text excerpt = vq::dom::excerpt_around(source, 32, 37);
  VQ_CHECK(excerpt == Text(18, U'a') + U" \tMATCH\n " + Text(18, U'b'));
  VQ_CHECK(vq::dom::excerpt_around(TextView(U"  eval(  "), 2, 7) == U"eval(");
  VQ_CHECK(vq::dom::excerpt_around(Text(300, U'x'), 100, 200).size() == 120);
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
