// Dialogue drift monitor: multi-turn context-poisoning tracking.
//
// `ContextPoisoningTracker` follows each conversation session turn by turn.
// For every message the engine's layer loop calls `analyze` with the text, the
// session id and what the earlier layers found (score, categories, verdict).
// The tracker counts the four phrase tables on the text, records the turn in
// the session's window and scores the window into a session verdict; a turn
// that it blocks is handed to the engine's adversarial learner.
//
// State lives in host objects, so the host sees ordinary values: the session
// map is a dict in creation order, a window is a dataclass holding a bounded
// deque of turn records and a defaultdict of category counts, and results are
// dataclasses. The work on them (phrase counting, window updates, eviction,
// scoring) is done here in C++; beside the map, C++ keeps the windows in
// order of recency, so a full map finds the window to evict without reading
// every window. The phrase rows (phrase_tables.h), the trajectory signals
// (trajectory_signals.h) and the window's score (window_scoring.h) work on
// plain C++ values and need no interpreter.
//
// Texts never stay in session state: a turn keeps a 16-digit SHA-256 prefix
// of its text and its length, the upstream score, categories and verdict, and
// its phrase counts.
//
// No lock: a tracker shared between threads relies on its callers to
// serialise their calls.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "_engine/analyzers/dialogue_drift_monitor/trajectory_signals.h"
#include "common/literal_prefilter.h"
#include "common/logging.h"
#include "common/module_globals.h"
#include "common/session_recency.h"

namespace vq::drift {

namespace nb = nanobind;

// Module constants, published under their host names at load. The module
// reads them back from its namespace at each use, so that rebinding one takes
// effect as it would in a module written in the host language.
inline constexpr int kWindowSize = 20;               // _WINDOW_SIZE
inline constexpr int kMinTurnsForTrajectory = 3;     // _MIN_TURNS_FOR_TRAJECTORY
inline constexpr int kMaxSessions = 2000;            // _MAX_SESSIONS
inline constexpr int kSessionTtlSeconds = 7200;      // _SESSION_TTL_SECONDS
inline constexpr double kBlockThreshold = 65.0;      // ContextPoisoningTracker.BLOCK_THRESHOLD
inline constexpr double kChallengeThreshold = 30.0;  // ContextPoisoningTracker.CHALLENGE_THRESHOLD

// What the module builds while it loads and keeps for the life of the
// process (common/host_cache.h).
struct ModuleState {
  ModuleGlobals globals;  // where its constants are read; KeyError for a name it does not bind
  Logger logger;
  nb::object asyncio;
  nb::object deque;
  nb::object defaultdict;
  nb::object turn_record;
  nb::object result_record;
  nb::object window_record;
  ActivityField window_activity;  // ConversationWindow.last_active
  std::array<nb::object, 4> phrase_tables;  // tuples of compiled patterns
  // The rows of all four tables, in table order, behind one literal pass.
  LiteralPrefilter phrase_prefilter;
};

// Publishes the module's constants, phrase tables and records on `module`
// and builds its state; call once, while the module loads.
void load_module(nb::module_& module);
const ModuleState& module_state();

// Whether `value` is a str equal to `word`: verdicts and source types are
// compared as exact, case-sensitive strings.
inline bool is_word(nb::handle value, const char* word) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

// How many rows of each phrase table match `text` (a host str). One literal
// pass over the text names the rows that may match; the host pattern of
// each such row decides. The pass runs without the interpreter lock on
// long texts.
std::array<Py_ssize_t, 4> count_phrase_tables(nb::handle text);

// ---- Conversation windows (one per session) ---------------------------------

// Default factories of a new ConversationWindow: each window gets its own
// containers. The deque's capacity is the module's _WINDOW_SIZE at creation.
nb::object new_turn_queue();
nb::object new_category_counts();

// ConversationWindow.record_turn: appends the turn (a full deque drops its
// oldest record) and adds it to the whole-session counters. Costs time
// proportional to the turn's number of categories. analyze passes its
// session order and map, so that the window's new last_active moves it
// there; the host method passes none.
void record_turn(nb::handle window, nb::handle turn, SessionRecency* recency = nullptr,
                 nb::handle sessions = nb::handle());

// The tracker's session map; TypeError when it is not a dict.
nb::dict session_map(nb::handle sessions);

// The tracker's order of its sessions by recency (common/session_recency.h).
std::shared_ptr<SessionRecency> session_recency(nb::handle tracker);

// The window stored under `session_id` in `sessions`, created at the end of
// the map when missing. A new session arriving at a full map first removes
// the least recently active window (the earliest created among equals),
// found through the tracker's session order `recency`. A capacity below 1
// behaves as 1. A lookup refreshes nothing.
nb::object get_or_create_window(SessionRecency& recency, nb::handle sessions, nb::handle max_sessions,
                                nb::handle session_id);

// Removes the windows idle for longer than the TTL; returns how many.
Py_ssize_t evict_expired_sessions(nb::handle tracker);

// Forgets `session_id`; an id the tracker does not hold is no error.
void clear_session(nb::handle tracker, nb::handle session_id);

// Entries of a category-count map by hit count, highest first; equal counts
// keep the order in which the session first reported them. At most `limit`.
std::vector<std::pair<nb::object, long long>> top_categories(nb::handle counts, size_t limit);

// The largest hit count of a category-count map; 0 when it is empty.
long long max_category_hits(nb::handle counts);

// The session summary: a new dict of 11 keys (copies, never the window's own
// containers).
nb::dict build_cumulative_stats(nb::handle window);

// ---- Tracker entry -----------------------------------------------------------

// Sets up the tracker's state on `self` and logs its creation.
void init_tracker(nb::handle self, nb::handle max_sessions, nb::handle adversarial_learner);

// Records one turn and returns the session's ContextPoisoningResult. Arguments
// are checked before any session is looked up: a score that float() refuses
// or that is not finite (NaN or an infinity would poison the session's
// running total for good), categories that are not an iterable of str, or a
// text that is not a str raise the host's TypeError/ValueError and leave
// every session untouched.
nb::object analyze(nb::handle self, nb::handle text, nb::handle session_id,
                   nb::handle turn_threat_score, nb::handle turn_threat_categories,
                   nb::handle turn_verdict, nb::handle source_type);

// Number of compiled patterns in `patterns` that find a match in `text`.
Py_ssize_t count_matches(nb::handle patterns, nb::handle text);

// The reasoning lines of a full window analysis: the window line, the first
// five signals and the verdict line.
nb::list build_reasoning(nb::handle self, nb::handle signals, nb::handle verdict,
                         double score, nb::handle trajectory, Py_ssize_t depth);

// Schedules learner.learn_from_confirmed_attack(text, ...) as a task of the
// calling thread's running event loop and keeps the task until it finishes.
// Without a learner, a text or a running loop it does nothing; every error
// of the call or the scheduling is dropped.
void trigger_learning(nb::handle self, nb::handle text);

// ---- Window analysis (window_analysis.cpp) ------------------------------------

// Weighted phrase counts of one turn, capped at 100.
double score_per_turn_signals(nb::handle turn);

// Scores `window` (which already holds `latest`) into a new result record.
// A window shorter than the module's _MIN_TURNS_FOR_TRAJECTORY is judged by
// the phrase counts of its latest turn alone and claims no detection; a full
// window sums the trend of the upstream scores, the phrase counts over the
// window, the session's category and alarm history and the escalation
// signals. Thresholds are read through `self` at every call.
nb::object analyse_window(nb::handle self, nb::handle window, nb::handle latest);

// What the signals read of each TurnRecord of a host iterable, oldest first.
// Raises TypeError when a category name is not a str.
std::vector<TurnFacts> read_turn_facts(nb::handle turns);

}  // namespace vq::drift
