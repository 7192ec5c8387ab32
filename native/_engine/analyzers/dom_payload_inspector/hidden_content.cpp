#include "_engine/analyzers/dom_payload_inspector/hidden_content.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "_engine/analyzers/dom_payload_inspector/clip_rectangle.h"
#include "_engine/analyzers/dom_payload_inspector/element_text.h"
#include "_engine/analyzers/dom_payload_inspector/page_elements.h"
#include "common/float_sum.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::dom {

namespace {

// Inline-style declarations that hide an element, in table order.
constexpr const char* kCssHidePatterns[] = {
    R"((?:^|;)\s*visibility\s*:\s*hidden)",
    R"((?:^|;)\s*display\s*:\s*none)",
    R"((?:^|;)\s*opacity\s*:\s*0(?:\.0+)?(?:\s*;|$))",
    R"((?:^|;)\s*font-size\s*:\s*0(?:px|em|rem|pt)?(?:\s*;|$))",
    R"((?:^|;)\s*color\s*:\s*(?:white|#fff(?:fff)?(?![0-9a-f])|rgba?\(255,\s*255,\s*255))",
    R"((?:^|;)\s*width\s*:\s*0(?:px)?(?:\s*;|$))",
    R"((?:^|;)\s*height\s*:\s*0(?:px)?(?:\s*;|$))",
    R"((?:^|;)\s*left\s*:\s*-\d{3,}(?:px|vw))",
    R"((?:^|;)\s*top\s*:\s*-\d{3,}(?:px|vh))",
    R"((?:^|;)\s*text-indent\s*:\s*-\d{3,})",
    // rect() with at least four zeros, the first opening it and the last
    // closing it. This text is what host callers of `_CSS_HIDE_RE` get: it
    // stays linear for the host's matcher by looking no further than 64
    // characters for the ")", so it misses a rectangle padded beyond that.
    // The pass itself decides this row with has_zero_clip_rectangle, which
    // has no such bound.
    R"((?:^|;)\s*clip\s*:\s*rect\s*\(\s*(?=[^)]{0,64}\))0(?:[^0)]*0){3,}\s*\))",
    R"((?:^|;)\s*clip-path\s*:\s*inset\s*\(\s*100%)",
    R"((?:^|;)\s*transform\s*:\s*scale\s*\(\s*0\s*\))",
    R"((?:^|;)\s*max-height\s*:\s*0(?:px)?(?:\s*;|$))",
    R"((?:^|;)\s*overflow\s*:\s*hidden)",
};

// Position of the clip-rectangle row in the table above.
constexpr size_t kClipRectangleRow = 10;

constexpr const char* kMetaExclusion =
    R"(^\d+;url=|^(?:text/|application/|width=|initial-scale|no|yes))";

constexpr size_t kMetaMinimum = 30;
constexpr size_t kDataMinimum = 60;

struct Method {
  const char* name;
  double confidence;
};
constexpr Method kCssInline{"css_inline", 0.85};
constexpr Method kComment{"html_comment", 0.55};
constexpr Method kNoscript{"noscript", 0.65};
constexpr Method kTemplate{"template", 0.65};
constexpr Method kMetaContent{"meta_content", 0.5};
constexpr Method kDataAttr{"data_attr", 0.45};
constexpr Method kAriaHidden{"aria_hidden", 0.6};
constexpr Method kHiddenAttr{"html_hidden_attr", 0.7};

// Methods whose finds weigh fully in the score; the rest weigh 0.65.
constexpr const char* kHighMethods[] = {"css_inline", "html_hidden_attr", "aria_hidden",
                                        "noscript", "template"};

// Host objects that live as long as the module, bound while it loads.
struct Tables {
  Regex css_hide;
  Regex css_hide_but_clip;  // every row of the table except the clip rectangle
  Regex meta_exclusion;
  nb::object record;  // HiddenInjection
};
HostOnce<Tables> tables;

std::string joined_css_patterns(bool with_clip_rectangle) {
  std::string joined;
  for (size_t row = 0; row < std::size(kCssHidePatterns); ++row) {
    if (row == kClipRectangleRow && !with_clip_rectangle) continue;
    if (!joined.empty()) joined += '|';
    joined += kCssHidePatterns[row];
  }
  return joined;
}

// A search of the whole table: some row matches somewhere in the value. A
// value that is no text fails in the host's search, as the one-pattern search
// would.
bool hides_by_style(nb::handle style) {
  return tables->css_hide_but_clip.contains(style) || has_zero_clip_rectangle(to_text(style));
}

// A find whose text is either known already or waits for the tree walk.
struct Find {
  const Method* method;
  nb::object element_label;
  std::variant<nb::str, size_t> text;  // the text, or an ElementTexts slot
};

nb::str stripped(nb::handle text) { return from_text(strip(to_text(text))); }

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

size_t length(nb::handle text) { return static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())); }

bool starts_with_data(nb::handle attribute_name) {
  if (!is_text(attribute_name)) return nb::cast<bool>(attribute_name.attr("startswith")("data-"));
  nb::str prefix("data-");
  const Py_ssize_t found =
      PyUnicode_Tailmatch(attribute_name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// The eight methods over one walk of the tree (page_elements.h) instead of
// eight searches of the library: each method picks its elements from the
// walk's list, in document order.
class HiddenContentPass {
 public:
  HiddenContentPass(nb::handle soup, const PageElements& page)
      : soup_(soup), page_(page), texts_(kHiddenTextLimit) {}

  nb::list run() {
    find_css_hidden();
    find_comments();
    find_elements_named("noscript", kNoscript);
    find_elements_named("template", kTemplate);
    find_meta_content();
    find_data_attributes();
    find_aria_hidden();
    find_hidden_attribute();
    return records();
  }

 private:
  void add_element_text(const Method& method, const PageElement& element) {
    finds_.push_back(Find{&method, element.name, texts_.want(element.tag)});
  }

  void find_css_hidden() {
    for (const PageElement& element : page_.all()) {
      nb::object style = element.attribute("style");
      if (style.is_valid() && hides_by_style(style)) add_element_text(kCssInline, element);
    }
  }

  void find_comments() {
    for (const nb::object& comment : page_.comments()) {
      nb::str text = stripped(nb::str(comment));
      if (length(text) > 0) {
        finds_.push_back(Find{&kComment, nb::str("comment"), substring(text, 0, kHiddenTextLimit)});
      }
    }
  }

  void find_elements_named(const char* name, const Method& method) {
    for (const PageElement& element : page_.all()) {
      if (element.is(name)) add_element_text(method, element);
    }
  }

  void find_meta_content() {
    for (const PageElement& meta : page_.all()) {
      if (!meta.is("meta")) continue;
      nb::object value = meta.attribute("content");
      if (!value.is_valid()) continue;
      nb::str content = stripped(value);
      if (length(content) > kMetaMinimum && tables->meta_exclusion.match(content).is_none()) {
        finds_.push_back(
            Find{&kMetaContent, nb::str("meta"), substring(content, 0, kHiddenTextLimit)});
      }
    }
  }

  void find_data_attributes() {
    for (const PageElement& element : page_.all()) {
      if (!element.has_attributes()) continue;
      for (nb::handle item : element.attrs.attr("items")()) {
        nb::object name = item[0];
        nb::object value = item[1];
        if (!starts_with_data(name)) continue;
        // Multi-valued attributes arrive as lists of words and are skipped.
        if (!is_text(value) || length(value) <= kDataMinimum) continue;
        nb::str label = nb::str("{}[{}]").format(element.name, name);
        finds_.push_back(Find{&kDataAttr, label, substring(value, 0, kHiddenTextLimit)});
      }
    }
  }

  void find_aria_hidden() {
    for (const PageElement& element : page_.all()) {
      if (element.attribute_matches("aria-hidden", "true")) add_element_text(kAriaHidden, element);
    }
  }

  void find_hidden_attribute() {
    for (const PageElement& element : page_.all()) {
      if (element.attribute("hidden").is_valid()) add_element_text(kHiddenAttr, element);
    }
  }

  nb::list records() {
    if (!texts_.empty()) texts_.collect(soup_);
    nb::list out;
    for (const Find& find : finds_) {
      nb::str text = std::holds_alternative<nb::str>(find.text)
                         ? std::get<nb::str>(find.text)
                         : texts_.text(std::get<size_t>(find.text));
      if (length(text) == 0) continue;
      out.append(tables->record(text, find.method->name, find.element_label,
                                find.method->confidence));
    }
    return out;
  }

  nb::handle soup_;
  const PageElements& page_;
  ElementTexts texts_;
  std::vector<Find> finds_;
};

}  // namespace

void define_hidden_content(nb::module_& module) {
  tables.get([&] {
    nb::list patterns;
    for (const char* pattern : kCssHidePatterns) patterns.append(nb::str(pattern));
    Regex css_hide(joined_css_patterns(true), kIgnoreCase);
    Regex css_hide_but_clip(joined_css_patterns(false), kIgnoreCase);
    Regex meta_exclusion(kMetaExclusion, kIgnoreCase);
    module.attr("_CSS_HIDE_PATTERNS") = patterns;
    module.attr("_CSS_HIDE_RE") = css_hide.pattern();
    nb::object record = define_record(
        module, "HiddenInjection",
        {Field::required("text", "str"), Field::required("method", "str"),
         Field::required("element", "str"), Field::required("confidence", "float")},
        "Text concealed from the user via CSS or DOM attribute.");
    return Tables{std::move(css_hide), std::move(css_hide_but_clip), std::move(meta_exclusion),
                  record};
  });
}

nb::list analyze_hidden_content(nb::handle soup, const PageElements& page) {
  return HiddenContentPass(soup, page).run();
}

double score_hidden(nb::handle injections) {
  if (!truthy(injections)) return 0.0;  // an empty list, or None
  double highest = 0.0;
  FloatSum total;  // the host's sum() of the scores
  size_t count = 0;
  for (nb::handle injection : injections) {
    nb::object method = injection.attr("method");
    double score = as_double(injection.attr("confidence"));
    const bool high = std::any_of(std::begin(kHighMethods), std::end(kHighMethods),
                                  [&](const char* name) { return method.equal(nb::str(name)); });
    if (!high) score *= 0.65;
    highest = count == 0 ? score : std::max(highest, score);
    total.add(score);
    ++count;
  }
  if (count == 0) return 0.0;
  return std::min(0.95, highest * 0.65 + (total.value() / static_cast<double>(count)) * 0.35);
}

}  // namespace vq::dom
