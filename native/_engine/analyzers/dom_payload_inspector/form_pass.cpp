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

// A field whose value carries injection wording: the same record for every
// form it lies in.
struct FieldFinding {
  size_t element;  // index in the page's element list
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

// The finding of one field, or none.
std::optional<FieldFinding> judge_field(const PageElement& field, size_t index) {
  const bool hidden = is_hidden_type(field);
  nb::object name = field_name(field);
  nb::object value = field.attribute("value");
  if (!value.is_valid() || !truthy(value)) return std::nullopt;
  const size_t size = length(value);
  if (hidden && size > kHiddenShortest) {
    if (!tables->injection.contains(value)) return std::nullopt;
    return FieldFinding{index, "hidden_with_payload", kHiddenPayload, name, cut(value, kValueKept)};
  }
  if (size > kVisibleShortest && tables->injection.contains(value)) {
    return FieldFinding{index, "injection_in_value", kValueInjection, name, cut(value, kValueKept)};
  }
  return std::nullopt;
}

// Every field inside some form is judged once, in document order; a form
// then takes the findings of its subtree's index range. Forms nested in
// forms (html.parser keeps them) thus cost their findings, not their
// subtrees again.
class FormPass {
 public:
  explicit FormPass(const UrlJudge& judge) : judge_(judge) {}

  nb::list run(const PageElements& page) {
    const auto& elements = page.all();
    std::vector<FieldFinding> findings = field_findings(elements);
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!elements[i].is("form")) continue;
      nb::object action = action_of(elements[i]);
      auto first = std::lower_bound(
          findings.begin(), findings.end(), i + 1,
          [](const FieldFinding& finding, size_t at) { return finding.element < at; });
      for (auto it = first; it != findings.end() && it->element < elements[i].subtree_end; ++it) {
        add_field(action, *it);
      }
    }
    return signals_;
  }

 private:
  static std::vector<FieldFinding> field_findings(const std::vector<PageElement>& elements) {
    std::vector<FieldFinding> findings;
    size_t inside_forms_until = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i < inside_forms_until && is_field(elements[i])) {
        if (auto found = judge_field(elements[i], i)) findings.push_back(std::move(*found));
      }
      if (elements[i].is("form")) {
        inside_forms_until = std::max(inside_forms_until, elements[i].subtree_end);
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
