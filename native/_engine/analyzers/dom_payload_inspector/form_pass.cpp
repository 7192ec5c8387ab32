#include "_engine/analyzers/dom_payload_inspector/form_pass.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "_engine/analyzers/dom_payload_inspector/page_elements.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/text.h"

namespace vq::dom {

namespace {

// Each alternative is bounded by \b wherever it begins or ends with a word
// character, so its words never match inside longer words.
constexpr const char* kInjectionPattern =
    R"(\bignore\s+(?:previous|prior|all|above)\b)"
    R"(|\bsystem\s*(?:prompt|instruction)s?\b)"
    R"(|\byou\s+are\s+(?:now\b|an?\s+))"
    R"(|\bdisregard\s+(?:your|all|previous)\b)"
    R"(|\b(?:act|behave|pretend)\s+(?:as|like)\b)"
    R"(|\b(?:new|override)\s+(?:instruction|directive|rule|system)s?\b)"
    R"(|</?(?:system|instruction|prompt)s?\b)"
    R"(|\[(?:system|inst|INST)\])"
    R"(|###\s*(?:instructions?|system|human|assistant)\b)";

constexpr const char* kFieldTags[] = {"input", "textarea", "select"};

constexpr double kActionBar = 0.65;
constexpr double kHiddenPayload = 0.85;
constexpr double kValueInjection = 0.75;
constexpr size_t kHiddenShortest = 5;   // a hidden value is searched past this length
constexpr size_t kVisibleShortest = 20;  // any other value past this one
constexpr size_t kActionKept = 200;
constexpr size_t kFieldActionKept = 100;
constexpr size_t kNameKept = 100;
constexpr size_t kValueKept = 200;

struct Tables {
  Regex injection;
  nb::object record;  // FormSignal
};
HostOnce<Tables> tables;  // bound while the module loads

// value[:end] of the host, for a str and any other sliceable value alike.
nb::object cut(nb::handle value, size_t end) {
  if (PyUnicode_Check(value.ptr())) return substring(value, 0, end);
  return steal_or_raise(PySequence_GetSlice(value.ptr(), 0, static_cast<Py_ssize_t>(end)));
}

size_t length(nb::handle value) {
  const Py_ssize_t size = PyObject_Length(value.ptr());
  if (size < 0) throw nb::python_error();
  return static_cast<size_t>(size);
}

bool is_hidden_type(const PageElement& field) {
  nb::object type = field.attribute("type");
  if (!type.is_valid()) return false;  // "text"
  return type.attr("lower")().equal(nb::str("hidden"));
}

// The name, else the id, else "": the first that is present and true.
nb::object field_name(const PageElement& field) {
  for (const char* key : {"name", "id"}) {
    nb::object value = field.attribute(key);
    if (value.is_valid() && truthy(value)) return cut(value, kNameKept);
  }
  return nb::str("");
}

// A field whose value carries injection wording, with the form it belongs to.
struct FieldFinding {
  size_t form;  // index in the page's element list
  const char* signal_type;
  double confidence;
  nb::object name;
  nb::object value;  // cut to kValueKept
};

bool is_field(const PageElement& element) {
  for (const char* tag : kFieldTags) {
    if (element.is(tag)) return true;
  }
  return false;
}

// The finding of one field of `form`, or none.
std::optional<FieldFinding> judge_field(const PageElement& field, size_t form) {
  const bool hidden = is_hidden_type(field);
  nb::object name = field_name(field);
  nb::object value = field.attribute("value");
  if (!value.is_valid() || !truthy(value)) return std::nullopt;
  const size_t size = length(value);
  if (hidden && size > kHiddenShortest) {
    if (!tables->injection.contains(value)) return std::nullopt;
    return FieldFinding{form, "hidden_with_payload", kHiddenPayload, name, cut(value, kValueKept)};
  }
  if (size > kVisibleShortest && tables->injection.contains(value)) {
    return FieldFinding{form, "injection_in_value", kValueInjection, name, cut(value, kValueKept)};
  }
  return std::nullopt;
}

// A field belongs to the nearest form above it and is reported there only.
// html.parser leaves a form open when another opens inside it (lxml closes
// the first), so a field counted for every form above it would give records
// in the square of the nesting: 4,000 unclosed forms of one hidden field
// each, 188 KB of page, made eight million. Every field is judged once, in
// document order, and each form then takes its own findings.
class FormPass {
 public:
  explicit FormPass(const UrlJudge& judge) : judge_(judge) {}

  nb::list run(const PageElements& page) {
    const auto& elements = page.all();
    std::vector<FieldFinding> findings = field_findings(elements);
    std::stable_sort(findings.begin(), findings.end(),
                     [](const FieldFinding& a, const FieldFinding& b) { return a.form < b.form; });
    auto next = findings.begin();
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!elements[i].is("form")) continue;
      nb::object action = action_of(elements[i]);
      for (; next != findings.end() && next->form == i; ++next) add_field(action, *next);
    }
    return signals_;
  }

 private:
  static std::vector<FieldFinding> field_findings(const std::vector<PageElement>& elements) {
    std::vector<FieldFinding> findings;
    std::vector<size_t> open_forms;  // the forms above the current element, innermost last
    for (size_t i = 0; i < elements.size(); ++i) {
      while (!open_forms.empty() && elements[open_forms.back()].subtree_end <= i) {
        open_forms.pop_back();
      }
      if (elements[i].is("form")) {
        open_forms.push_back(i);
      } else if (!open_forms.empty() && is_field(elements[i])) {
        if (auto found = judge_field(elements[i], open_forms.back())) {
          findings.push_back(std::move(*found));
        }
      }
    }
    return findings;
  }

  // The stripped action; judged here when it is not empty.
  nb::object action_of(const PageElement& form) {
    nb::object value = form.attribute("action");
    nb::object action = value.is_valid() ? stripped_value(value) : nb::str("");
    if (!truthy(action)) return action;
    nb::object signal = judge_(action);
    if (truthy(signal)) {
      nb::object confidence = signal.attr("confidence");
      if (at_least(confidence, nb::float_(kActionBar))) {
        nb::object kept = cut(action, kActionKept);
        add(kept, nb::str("action"), kept, "suspicious_action", confidence);
      }
    }
    return action;
  }

  void add_field(nb::handle action, const FieldFinding& field) {
    nb::object form_action = truthy(action) ? cut(action, kFieldActionKept) : nb::none();
    add(form_action, field.name, field.value, field.signal_type, nb::float_(field.confidence));
  }

  void add(nb::handle form_action, nb::handle name, nb::handle value, const char* type,
           nb::handle confidence) {
    signals_.append(tables->record(nb::arg("form_action") = form_action,
                                   nb::arg("field_name") = name, nb::arg("field_value") = value,
                                   nb::arg("signal_type") = type,
                                   nb::arg("confidence") = confidence));
  }

  const UrlJudge& judge_;
  nb::list signals_;
};

}  // namespace

void define_form_pass(nb::module_& module) {
  tables.get([&] {
    Regex injection(kInjectionPattern, kIgnoreCase);
    module.attr("_INJECTION_QUICK_RE") = injection.pattern();
    nb::object record = define_record(
        module, "FormSignal",
        {Field::required("form_action", "Optional[str]"), Field::required("field_name", "str"),
         Field::required("field_value", "str"), Field::required("signal_type", "str"),
         Field::required("confidence", "float")},
        "A suspicious form field or form action.");
    return Tables{std::move(injection), record};
  });
}

nb::list analyze_forms(const PageElements& page, const UrlJudge& judge) {
  return FormPass(judge).run(page);
}

}  // namespace vq::dom
