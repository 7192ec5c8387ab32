// The module's tables, records and exception, defined in the order the
// module body creates them.
//
// Tables: `_UPGRADE_NOTE`, `_EXTERNAL_CONTEXTS` (source types that count as
// external content) and `_SUPPRESS_FOR_EXTERNAL` (categories dropped on such
// content, because Base64 data URIs are normal in web and style-sheet text);
// the sets are frozensets compared as exact text.
//
// Records are real host dataclasses: `TessaronConfig`, `ThreatAnalysis`
// (with the computed `blocked`), `OutputAnalysisResult`,
// `ToolCallScanResult`, `ToolOutputScanResult`. `ThreatChallengeException`
// derives from the host's Exception: its text is the message and it carries
// `threat_analysis`.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/standalone_engine/module_state.h"

namespace vq::standalone {

namespace nb = nanobind;

// Binds the tables in `module` and records them in `state`.
void define_tables(nb::module_& module, ModuleState& state);

// Binds the records and the exception in `module` and records them in `state`.
void define_records(nb::module_& module, ModuleState& state);

}  // namespace vq::standalone
