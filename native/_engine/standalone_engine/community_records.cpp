/*
 * Publishes the Python-visible tables, record classes and challenge exception, and keeps handles
 * to them in ModuleState so that the engine can build results from C++. define_tables makes the
 * sets that suppressed_categories chooses between, while define_records runs one local helper per
 * class shape. The field order in these helpers is also the positional argument order that
 * engine.cpp uses when it constructs results, so both sides must change together.
 */
#include "_engine/standalone_engine/community_records.h"

#include <initializer_list>

#include "_engine/standalone_engine/detector.h"
#include "common/frozen_set.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/parameters.h"
#include "common/records.h"

namespace vq::standalone {

using namespace nb::literals;

namespace {

using Names = std::initializer_list<const char*>;

// Every field has a default, so construct_engine can pass only api_key and still get a threshold
// of 50.0 and logging switched on.
nb::object define_config(nb::module_& module) {
  return define_record(module, "TessaronConfig",
                       {Field::with_default("api_key", "Optional[str]", nb::none()),
                        Field::with_default("block_threshold", "float", nb::float_(50.0)),
                        Field::with_default("log_threats", "bool", nb::bool_(true)),
                        Field::with_default("timeout", "float", nb::float_(5.0))},
                       "Configuration for a Tessaron instance (community edition).");
}

nb::object define_threat_analysis(nb::module_& module) {
  nb::object cls = define_record(
      module, "ThreatAnalysis",
      {Field::required("is_threat", "bool"), Field::required("threat_level", "str"),
       Field::required("threat_score", "float"), Field::required("categories", "List[str]"),
       Field::required("action", "str"),
       Field::required("matched_patterns", "List[Dict[str, Any]]"),
       Field::empty_dict("metadata", "Dict[str, Any]")},
      "Result of a threat analysis scan.");
  // Computed from action at each read, so it follows a later change to that field. The comparison
  // is Python equality with exact case: "BLOCK" gives True, "block" gives False.
  nb::object blocked = method<"def blocked(self) -> bool">([](nb::handle self) {
    const int equal = PyObject_RichCompareBool(self.attr("action").ptr(), nb::str("BLOCK").ptr(), Py_EQ);
    // A negative result means the comparison raised; without this throw the getter would return
    // False with a Python error still pending.
    if (equal < 0) throw nb::python_error();
    return equal == 1;
  });
  // Attached after the record class exists, so it is no dataclass field and no constructor
  // argument. The two None values leave out setter and deleter, which makes the attribute
  // read-only.
  cls.attr("blocked") = builtin("property")(blocked, nb::none(), nb::none(),
                                            "True when the action is BLOCK.");
  return cls;
}

// Has the fields of ThreatAnalysis except matched_patterns, so analyze_response passes six values
// and the match records are left behind.
nb::object define_output_result(nb::module_& module) {
  return define_record(
      module, "OutputAnalysisResult",
      {Field::required("is_threat", "bool"), Field::required("threat_level", "str"),
       Field::required("threat_score", "float"), Field::required("categories", "List[str]"),
       Field::required("action", "str"), Field::empty_dict("metadata", "Dict[str, Any]")},
      "Result of an output / response analysis scan.");
}

nb::object define_tool_result(nb::module_& module, const char* name, const char* doc) {
  return define_record(module, name,
                       {Field::required("allowed", "bool"), Field::required("action", "str"),
                        Field::required("reason", "str"),
                        Field::empty_list("categories", "List[str]"),
                        Field::empty_dict("metadata", "Dict[str, Any]")},
                       doc);
}

nb::object define_challenge_exception(nb::module_& module) {
  nb::dict ns;
  ns["__doc__"] = "Raised when a request is blocked by Tessaron.";
  // Declared as a Python class declares the attribute its __init__ sets.
  nb::dict annotations;
  // Kept as text, so the name ThreatAnalysis is not resolved when the class is created.
  annotations["threat_analysis"] = "ThreatAnalysis | None";
  ns["__annotations__"] = annotations;
  ns["__init__"] = method<"def __init__(self, message: str = 'Request blocked by Velquora Tessaron', "
                          "threat_analysis: ThreatAnalysis | None = None) -> None">(
      [](nb::handle self, nb::handle message, nb::handle threat_analysis) {
        // Passing only the message resets args to that one value. Otherwise a positional
        // threat_analysis would stay in args, and str() would show a tuple instead of the message.
        nb::handle(PyExc_Exception).attr("__init__")(self, message);
        self.attr("threat_analysis") = threat_analysis;
      });
  return vq::define_host_class(module, "ThreatChallengeException", ns,
                               nb::make_tuple(nb::handle(PyExc_Exception)));
}

}  // namespace

void define_tables(nb::module_& module, ModuleState& state) {
  module.attr("_UPGRADE_NOTE") = kUpgradeNote;
  state.external_contexts =
      frozen_set_of(Names{"retrieved_content", "tool_output", "document", "web_page", "web_content",
                          "database", "email", "markdown", "rag_chunk", "api_response"});
  state.suppress_for_external = frozen_set_of(Names{"encodingEvasion", "encodingAttacks"});
  // Returned for source types outside the external set, such as "user_input"; its zero length lets
  // scan return its findings without filtering.
  state.no_suppression = frozen_set_of(Names{});
  state.mitigator_roles = frozen_set_of(kRoleWords);
  module.attr("_EXTERNAL_CONTEXTS") = state.external_contexts;
  module.attr("_SUPPRESS_FOR_EXTERNAL") = state.suppress_for_external;
  define_function(module, "_community_suppressed_categories", &suppressed_categories,
                  "Return categories to suppress for a given source_type (community tier).",
                  "source_type"_a.none());
}

// Must run before an engine is built or used, because construct_engine and the result builders
// call the classes through these handles.
void define_records(nb::module_& module, ModuleState& state) {
  state.tessaron_config = define_config(module);
  state.threat_analysis = define_threat_analysis(module);
  state.output_analysis_result = define_output_result(module);
  state.tool_call_scan_result = define_tool_result(
      module, "ToolCallScanResult", "Result of a tool-call scan (community: always ALLOW with upgrade note).");
  state.tool_output_scan_result = define_tool_result(
      module, "ToolOutputScanResult",
      "Result of a tool-output scan (community: always ALLOW with upgrade note).");
  state.challenge_exception = define_challenge_exception(module);
}

}  // namespace vq::standalone
