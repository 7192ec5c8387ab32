// Tessaron (community edition): the engine applications use directly.
//
// Construction takes the configuration from `config` (kept as given) or
// builds one from `api_key` or the environment variable VELQUORA_API_KEY,
// builds a detector (which compiles the pattern table) and an empty learner,
// logs one debug line and writes the edition banner to standard output.
//
// `analyze` answers "ALLOW" or "BLOCK": blank input (None or white space)
// gets the empty-input result; a text the learner knows gets the
// known-threat result at any threshold; otherwise the detector's matches are
// scored by the pattern data module's functions, read from this module at
// each analysis, and the score is compared with `config.block_threshold`.
// Text that is neither str nor None raises TypeError, so that a wrong value
// is never reported as clean. The HTML and response analyses and the async
// twins go through the instance's own `analyze`, looked up at each call.
//
// The operations take the host objects of one call and return its result
// record; errors of the pattern data module, the detector and the learner
// reach the caller unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include "common/coroutine.h"

namespace vq::standalone {

namespace nb = nanobind;

void construct_engine(nb::handle self, nb::handle api_key, nb::handle config);

nb::object analyze(nb::handle self, nb::handle text, nb::handle metadata);
nb::object analyze_html(nb::handle self, nb::handle html, nb::handle metadata);
nb::object analyze_response(nb::handle self, nb::handle response, nb::handle metadata);
nb::object scan_tool_call(nb::handle self);
nb::object scan_tool_output(nb::handle self);
void record_confirmed_threat(nb::handle self, nb::handle text);
nb::str engine_repr(nb::handle self);

// Bodies of the async twins (common/coroutine.h), run when the coroutine is
// first awaited: the synchronous `operation` of `self` run on the running
// loop's default executor, respectively called directly on the loop.
Step in_executor(nb::handle self, const char* operation, nb::handle first, nb::handle metadata);
Step on_loop(nb::handle self, const char* operation, nb::handle tool_name, nb::handle subject,
             nb::handle metadata);

// `Tessaron.wrap(client)` and the two module functions' common step.
nb::object wrap(nb::handle self, nb::handle client);
nb::object new_engine(nb::handle api_key, nb::handle config);

}  // namespace vq::standalone
