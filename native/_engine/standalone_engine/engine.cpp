/*
 * Implements the engine's operations as functions over a Python self whose working state is the
 * attributes config, _detector and _learner, set by construct_engine. analyze is the centre: it
 * answers empty input and known threats early, and otherwise scans, scores the summarised matches
 * and compares the score with the configured threshold. analyze_html and analyze_response reach it
 * through the Python attribute, so an override on the object takes effect, and then adapt its
 * result. The tool scans return fixed ALLOW records, and the asynchronous helpers run a named
 * operation in an executor or directly on the loop.
 */
#include "_engine/standalone_engine/engine.h"

#include <string>

#include "_engine/standalone_engine/detector.h"
#include "_engine/standalone_engine/learner.h"
#include "_engine/standalone_engine/module_state.h"
#include "_engine/standalone_engine/text_forms.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::standalone {

using namespace nb::literals;

namespace {

constexpr const char* kApiKeyVariable = "VELQUORA_API_KEY";
constexpr const char* kBanner =
    "[Velquora] Community edition active \u2014 7 of 160+ threat categories.\n"
    "           The full engine adds semantic embeddings, agentic pipeline protection\n"
    "           and multi-turn analysis across 160+ categories.\n"
    "           Use it hosted: set VELQUORA_API_KEY or pass api_key= to Tessaron().\n"
    "           Or run it self-hosted on your own infrastructure.\n";
constexpr const char* kHtmlNote = "Full DOM/browser analysis requires API tier. ";
constexpr const char* kToolCallReason = "Community edition: agentic protection requires API tier.";
constexpr const char* kToolOutputReason = "Community edition: tool output scanning requires API tier.";

// Gives None when the variable is unset, which is also the default of api_key in the config
// record, so a missing key raises nothing here.
nb::object api_key_from_environment() {
  return host_attr("os", "environ").attr("get")(kApiKeyVariable);
}

// An empty string or a value that is not text counts as no key, which makes construct_engine fall
// back to the environment.
bool is_nonempty_text(nb::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

// The banner with what `encoding` cannot carry replaced, as the codec
// replaces it.
nb::object encodable(const nb::str& banner, nb::handle encoding) {
  // Decodes again because a text stream's write takes str, not bytes. In ASCII the banner's dash
  // becomes a question mark: "active ? 7 of".
  return banner.attr("encode")(encoding, "replace").attr("decode")(encoding);
}

// Standard output may be a stream that cannot encode the banner (an ASCII
// console); construction must not fail for that, so the banner is then
// written with the stream's own replacement for what it cannot encode. A
// stream that names no encoding it can write by (none, an unknown codec)
// gets the banner in ASCII, which every text stream carries.
void write_banner() {
  nb::object stdout_stream = host_attr("sys", "stdout");
  if (stdout_stream.is_none()) return;
  nb::str banner(kBanner);
  try {
    stdout_stream.attr("write")(banner);
    return;
  } catch (nb::python_error& error) {
    // Only an encoding failure is retried; other errors, such as the ValueError from a closed
    // stream, reach the caller.
    if (!error.matches(PyExc_UnicodeEncodeError)) throw;
  }
  nb::object encoding = nb::getattr(stdout_stream, "encoding", nb::none());
  if (PyUnicode_Check(encoding.ptr())) {
    try {
      stdout_stream.attr("write")(encodable(banner, encoding));
      return;
    } catch (nb::python_error& error) {
      // UnicodeError covers failures in both encoding and decoding, and LookupError an unknown
      // codec name; both fall through to the ASCII attempt.
      if (!error.matches(PyExc_UnicodeError) && !error.matches(PyExc_LookupError)) throw;
    }
  }
  stdout_stream.attr("write")(encodable(banner, nb::str("ascii")));
}

// The reason in the metadata tells this result apart from a scanned text without findings. The
// caller's own metadata is not merged in.
nb::object empty_input_result() {
  nb::dict metadata;
  metadata["reason"] = "empty_input";
  return state().threat_analysis(false, "NONE", 0.0, nb::list(), "ALLOW", nb::list(), metadata);
}

// Blocks without consulting block_threshold, and its score is fixed rather than calculated. The
// single match has only category and layer, so readers of matched_patterns cannot rely on count,
// severity or weight being there.
nb::object known_threat_result() {
  nb::dict match;
  match["category"] = "knownThreat";
  match["layer"] = "learner";
  nb::list categories;
  categories.append("knownThreat");
  nb::list matches;
  matches.append(match);
  nb::dict metadata;
  metadata["source"] = "adversarial_learner";
  return state().threat_analysis(true, "CRITICAL", 200.0, categories, "BLOCK", matches, metadata);
}

// None and white space are "no input"; any other non-text is refused.
bool is_no_input(nb::handle text) {
  // Must come before the type check, which would otherwise refuse None with a TypeError.
  if (text.is_none()) return true;
  if (!PyUnicode_Check(text.ptr())) {
    raise_error(PyExc_TypeError, "text must be str or None, not %.200s", host_type_name(text));
  }
  return is_blank(stored_text(text));
}

// The default applies when metadata is falsy or lacks the key; a source_type that is present but
// None is returned as None.
nb::object source_type_of(nb::handle metadata) {
  if (!truthy(metadata)) return nb::str("user_input");
  return metadata.attr("get")("source_type", "user_input");
}

// `{**first, **(second or {})}`.
nb::dict merged(nb::dict first, nb::handle second) {
  // The by-value parameter still refers to the caller's dict, so that dict is changed in place;
  // the callers here each pass a fresh one. Keys of second win: {"edition": "community"} merged
  // with {"edition": "x"} gives "x".
  if (truthy(second)) unpack_into(first, second);
  return first;
}

struct Verdict {
  nb::list categories;
  nb::list summaries;
};

// Each detector layer yields at most one record per category, so a category can arrive twice. A
// regex record with count 3 and a fingerprint record with count 1 give one entry in categories but
// two summaries, with counts 3 and 1. Categories keep first-seen order.
Verdict summarise(const nb::list& matches) {
  Verdict verdict;
  nb::set seen;
  for (nb::handle match : matches) {
    nb::object category = match["category"];
    if (!contains(seen, category)) {
      seen.add(category);
      verdict.categories.append(category);
    }
    nb::dict summary;
    summary["category"] = category;
    summary["count"] = match["count"];
    verdict.summaries.append(summary);
  }
  return verdict;
}

// Builds a new dict per call, so changing one result's metadata does not affect another result.
nb::dict upgrade_metadata() {
  nb::dict metadata;
  metadata["upgrade_note"] = kUpgradeNote;
  return metadata;
}

}  // namespace

// A given config is stored as it is and api_key is then ignored. The banner comes last, so it is
// written only once the detector and learner have been built.
void construct_engine(nb::handle self, nb::handle api_key, nb::handle config) {
  if (!config.is_none()) {
    self.attr("config") = config;
  } else {
    nb::object key = is_nonempty_text(api_key) ? nb::borrow(api_key) : api_key_from_environment();
    self.attr("config") = state().tessaron_config("api_key"_a = key);
  }
  self.attr("_detector") = nb::cast(CommunityDetector());
  self.attr("_learner") = nb::cast(HashLearner());
  state().logger.debug("Tessaron (community edition) initialised \u2014 6 categories active");
  write_banner();
}

nb::object analyze(nb::handle self, nb::handle text, nb::handle metadata) {
  if (is_no_input(text)) return empty_input_result();
  // The fields are held for the whole call: the detector's scan lets go of
  // the interpreter lock, and another thread may rebind them meanwhile.
  nb::object learner = self.attr("_learner");
  // Comes before the source type is read, so a known threat is blocked whatever its source, and
  // the detector does not run.
  if (nb::cast<const HashLearner&>(learner).is_known_threat(text)) return known_threat_result();
  nb::object source_type = source_type_of(metadata);
  nb::object detector = self.attr("_detector");
  nb::list matches = nb::cast<const CommunityDetector&>(detector).scan(text, source_type);
  Verdict verdict = summarise(matches);
  // Scores only what scan kept, so suppressed categories add nothing. The summaries carry category
  // and count alone; a record's own weight and severity are not handed over.
  nb::object score = state().globals.get("calculate_threat_score")(verdict.summaries);
  nb::object level = state().globals.get("determine_threat_level")(score);
  // Read after the scan, so a config rebound while the scan had released the lock already decides
  // this verdict.
  nb::object config = self.attr("config");
  const bool is_threat = at_least(score, config.attr("block_threshold"));
  if (is_threat && truthy(config.attr("log_threats"))) {
    // Logs score, level and categories, but not the scanned text.
    state().logger.warning("Tessaron blocked: score=%.1f level=%s categories=%s", score, level,
                           verdict.categories);
  }
  nb::dict result_metadata;
  result_metadata["edition"] = "community";
  return state().threat_analysis(is_threat, level, score, verdict.categories,
                                 is_threat ? "BLOCK" : "ALLOW", matches,
                                 merged(result_metadata, metadata));
}

nb::object analyze_html(nb::handle self, nb::handle html, nb::handle metadata) {
  const Text page = to_text(html);
  // Works on the C++ copy made above and touches no Python object, which is what allows the lock
  // to be released for a long page.
  const Text plain = unlocked_if_long(page.size(), [&] { return html_plain_text(page); });
  nb::dict options;
  options["source_type"] = "web_content";
  // web_content is an external source type, so the encoding categories are suppressed by default;
  // a source_type in the caller's metadata replaces it.
  nb::object result = self.attr("analyze")(from_text(plain), merged(options, metadata));
  nb::object result_metadata = result.attr("metadata");
  // Written into the result's own metadata after the merge, so it replaces a "source" key supplied
  // by the caller.
  result_metadata["source"] = "html_stripped";
  result_metadata["_community_note"] = nb::str(kHtmlNote) + nb::str(kUpgradeNote);
  return result;
}

nb::object analyze_response(nb::handle self, nb::handle response, nb::handle metadata) {
  nb::object analysis = self.attr("analyze")(response, metadata);
  // Copies into a new dict, so the next assignment leaves the metadata of the inner analysis
  // untouched.
  nb::dict result_metadata = merged(nb::dict(), analysis.attr("metadata"));
  result_metadata["source"] = "response_analysis";
  return state().output_analysis_result(analysis.attr("is_threat"), analysis.attr("threat_level"),
                                        analysis.attr("threat_score"), analysis.attr("categories"),
                                        analysis.attr("action"), result_metadata);
}

nb::object scan_tool_call(nb::handle) {
  return state().tool_call_scan_result(true, "ALLOW", kToolCallReason, nb::list(), upgrade_metadata());
}

nb::object scan_tool_output(nb::handle) {
  return state().tool_output_scan_result(true, "ALLOW", kToolOutputReason, nb::list(), upgrade_metadata());
}

void record_confirmed_threat(nb::handle self, nb::handle text) {
  // Holding the reference keeps the learner alive during the call even if the attribute is
  // rebound. The cast below is non-const because recording changes the learner.
  nb::object learner = self.attr("_learner");
  nb::cast<HashLearner&>(learner).record_threat(text);
}

// Counts the entries of HAZARD_LEXICON at call time. With 7 entries and 2 known threats the text
// is "Tessaron(edition='community', categories=7, known_threats=2)".
nb::str engine_repr(nb::handle self) {
  const size_t categories = nb::len(state().globals.get("HAZARD_LEXICON"));
  nb::object learner = self.attr("_learner");
  const size_t known = nb::cast<const HashLearner&>(learner).known_count();
  return nb::str(("Tessaron(edition='community', categories=" + std::to_string(categories) +
                  ", known_threats=" + std::to_string(known) + ")")
                     .c_str());
}

// Needs a running event loop, since get_running_loop raises RuntimeError without one. None selects
// the loop's default executor, so the operation normally runs on a worker thread and may overlap
// other calls on the same engine.
Step in_executor(nb::handle self, const char* operation, nb::handle first, nb::handle metadata) {
  nb::object loop = host_attr("asyncio", "get_running_loop")();
  return Step::forward(loop.attr("run_in_executor")(nb::none(), self.attr(operation), first, metadata));
}

// Runs the operation to its end on the calling thread before the Step is returned, so a slow
// override would hold up the event loop.
Step on_loop(nb::handle self, const char* operation, nb::handle tool_name, nb::handle subject,
             nb::handle metadata) {
  return Step::done(self.attr(operation)(tool_name, subject, metadata));
}

nb::object wrap(nb::handle self, nb::handle client) { return state().globals.get("_WrappedClient")(client, self); }

// Goes through the Python class rather than construct_engine, so the object is created and
// initialised as it would be for a Python caller.
nb::object new_engine(nb::handle api_key, nb::handle config) {
  return state().globals.get("Tessaron")("api_key"_a = api_key, "config"_a = config);
}

}  // namespace vq::standalone
