/*
 * Turns tool calls into a signature text and a MinHash, keeps those of confirmed malicious calls,
 * and scores new calls against them. Learning, matching and benign seeding all go through
 * `signature_pair`, so their hashes are comparable. `learn` passes a call through a fixed series
 * of gates before storing it, while `match` only reads the store. The record types, baseline rows
 * and logger are shared by all learners and must be installed at module load, before the first
 * learner is built. `to_dict` and `load_dict` carry the store out and back in.
 */
#include "_engine/analyzers/call_contour_memory/learner.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "_engine/analyzers/call_contour_memory/benign_baseline.h"
#include "_engine/analyzers/call_contour_memory/normalizer.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/records.h"

namespace vq::call_contour {

namespace {

// What the learner's half of the module builds while it loads and keeps for
// the life of the process (common/host_cache.h).
struct Records {
  nb::object learned_sig;
  nb::object match_result;
  nb::object learn_outcome;
  // List of (name, argument map) pairs, parsed once and then hashed afresh by each learner that
  // seeds itself.
  nb::object baseline;
  Logger logger;
};

HostOnce<Records> records;

// The baseline rows as host pairs (name, argument map).
nb::list default_baseline() {
  nb::object json_loads = host_attr("json", "loads");
  nb::list rows;
  for (const BaselineCall& call : kBenignBaseline) {
    rows.append(nb::make_tuple(call.name, json_loads(call.arguments_json)));
  }
  return rows;
}

nb::object learn_outcome(bool learned, const char* reason, nb::handle sig, double collision) {
  return records->learn_outcome(nb::bool_(learned), reason, sig, collision);
}

// One element of an imported "signatures" list as a `LearnedSig`; any error
// means the element is malformed.
nb::object read_entry(nb::handle element) {
  // Subscripts through the host, so a missing key raises and the entry is rejected, unlike the
  // optional fields below, which go through `get`.
  auto item = [element](const char* key) {
    return steal_or_raise(PyObject_GetItem(element.ptr(), nb::str(key).ptr()));
  };
  nb::object sig = item("sig");
  nb::object category = item("category");
  // `to_dict` writes the hash as a list; this restores the tuple form that `learn` stores.
  nb::object minhash = steal_or_raise(PySequence_Tuple(item("minhash").ptr()));
  nb::object get = element.attr("get");
  // Converts as the host's `int()` does: the text "3" becomes 3, while None raises and rejects the
  // entry.
  nb::object hits = steal_or_raise(PyNumber_Long(get("hits", 1).ptr()));
  nb::object source = get("source", "confirmed");
  nb::object severity = get("severity", "HIGH");
  return records->learned_sig(sig, category, minhash, hits, source, severity);
}

Records define_records(nb::module_& module) {
  return Records{
      define_record(module, "LearnedSig",
                    {Field::required("sig", "str"), Field::required("category", "str"),
                     Field::required("minhash", "tuple[int, ...]"),
                     Field::with_default("hits", "int", nb::int_(1)),
                     Field::with_default("source", "str", nb::str("confirmed")),
                     Field::with_default("severity", "str", nb::str("HIGH"))},
                    "One learned dangerous tool-call shape."),
      define_record(module, "MatchResult",
                    {Field::required("matched", "bool"), Field::required("score", "float"),
                     Field::required("category", "Optional[str]"),
                     Field::required("learned_sig", "Optional[str]"),
                     Field::required("query_sig", "str")},
                    "The answer of StructuralToolCallLearner.match."),
      define_record(module, "LearnOutcome",
                    {Field::required("learned", "bool"), Field::required("reason", "str"),
                     Field::required("sig", "str"),
                     Field::with_default("benign_collision", "float", nb::float_(0.0))},
                    "The answer of StructuralToolCallLearner.learn."),
      default_baseline(), Logger(module, "[StructuralToolCallLearner] ")};
}

}  // namespace

void install_learner_records(nb::module_& module) {
  records.get([&] { return define_records(module); });
  // This is the same list object, not a copy, so changing it in place from the host changes what
  // later learners are seeded with.
  module.attr("_DEFAULT_BENIGN_BASELINE") = records->baseline;
}

// The parameters hide the members of the same name and are moved from here; code in the body that
// needs a threshold must read it through `this`.
StructuralToolCallLearner::StructuralToolCallLearner(long long num_perm,
                                                     nb::object match_threshold,
                                                     nb::object dedup_threshold,
                                                     nb::object specificity_threshold,
                                                     nb::object max_signatures,
                                                     nb::handle seed_baseline)
    : match_threshold(std::move(match_threshold)),
      dedup_threshold(std::move(dedup_threshold)),
      specificity_threshold(std::move(specificity_threshold)),
      max_signatures(std::move(max_signatures)),
      hasher(num_perm) {
  // Without seeding the benign set starts empty, every collision is 0.0, and the default
  // specificity gate of 0.5 turns nothing away.
  if (!truthy(seed_baseline)) return;
  for (nb::handle row : records->baseline) {
    add_benign(nb::object(row[0]), nb::object(row[1]));
  }
}

nb::tuple StructuralToolCallLearner::signature_pair(nb::handle name, nb::handle args) const {
  nb::str sig = normalize_tool_call(name, args);
  return nb::make_tuple(sig, hasher.signature(shingles(sig)));
}

// Highest similarity to any benign hash, or 0.0 when there is none.
double StructuralToolCallLearner::max_benign_jaccard(nb::handle minhash) const {
  double best = 0.0;
  for (nb::handle known : nb::iter(benign)) best = std::max(best, hasher.jaccard(minhash, known));
  return best;
}

void StructuralToolCallLearner::add_benign(nb::handle name, nb::handle args) {
  benign.append(signature_pair(name, args)[1]);
}

// The gates run in the order confirmation, specificity, duplicate, cap, and the first that applies
// decides the reason returned.
nb::object StructuralToolCallLearner::learn(nb::handle name, nb::handle args, nb::handle category,
                                            nb::handle confirmed, nb::handle severity,
                                            nb::handle source) {
  nb::tuple pair = signature_pair(name, args);
  nb::object sig = pair[0];
  nb::object minhash = pair[1];
  // The signature is computed first so that even this refusal can report it. The 0.0 means the
  // collision was not measured.
  if (!truthy(confirmed)) return learn_outcome(false, "not_confirmed", sig, 0.0);

  const double collision = max_benign_jaccard(minhash);
  // With the default 0.5, a call that scores 0.6 against a benign one is refused, even if an equal
  // signature is already stored.
  if (at_least(nb::float_(collision), specificity_threshold)) {
    return learn_outcome(false, "too_ambiguous", sig, collision);
  }
  for (nb::handle entry : nb::iter(store)) {
    // The first entry in store order that is close enough takes the hit, not the closest. The new
    // call's category, severity and source are dropped.
    if (at_least(nb::float_(hasher.jaccard(minhash, entry.attr("minhash"))), dedup_threshold)) {
      entry.attr("hits") =
          steal_or_raise(PyNumber_Add(entry.attr("hits").ptr(), nb::int_(1).ptr()));
      return learn_outcome(false, "duplicate", sig, collision);
    }
  }
  // Checked after the duplicate search, so a full store still counts hits. Nothing is evicted:
  // with a cap of 20000, the 20001st distinct shape is refused.
  if (at_least(nb::int_(size()), max_signatures)) {
    return learn_outcome(false, "cap_reached", sig, collision);
  }
  store.append(records->learned_sig(sig, category, minhash, 1, source, severity));
  return learn_outcome(true, "learned", sig, collision);
}

nb::object StructuralToolCallLearner::match(nb::handle name, nb::handle args) const {
  nb::tuple pair = signature_pair(name, args);
  nb::object sig = pair[0];
  nb::object minhash = pair[1];
  double best_score = 0.0;
  nb::object best_entry;
  for (nb::handle entry : nb::iter(store)) {
    const double score = hasher.jaccard(minhash, entry.attr("minhash"));
    // Strictly greater, so the oldest of equally good entries wins and an entry scoring 0.0 is
    // never chosen.
    if (score > best_score) {
      best_score = score;
      best_entry = nb::borrow(entry);
    }
  }
  // Compares the unrounded score: 0.4996 is reported as 0.5 but does not match at a threshold of
  // 0.5.
  const bool matched = at_least(nb::float_(best_score), match_threshold);
  // A threshold of 0 can match with no entry chosen, for example on an empty store; reading
  // attributes of the null object must then be avoided.
  const bool named = matched && best_entry.is_valid();
  return records->match_result(nb::bool_(matched), round_to(best_score, 3),
                               named ? best_entry.attr("category") : nb::none(),
                               named ? best_entry.attr("sig") : nb::none(), sig);
}

// Reports each host object held directly by the learner. A new member of that kind must be added
// here and in `clear`, or cycles through it cannot be collected.
int StructuralToolCallLearner::traverse(visitproc visit, void* arg) const {
  for (const nb::object* member :
       {&match_threshold, &dedup_threshold, &specificity_threshold, &max_signatures}) {
    Py_VISIT(member->ptr());
  }
  Py_VISIT(store.ptr());
  Py_VISIT(benign.ptr());
  return 0;
}

// Drops the references by putting in fresh lists and None, so the members remain valid objects
// rather than null ones.
void StructuralToolCallLearner::clear() {
  store = nb::list();
  benign = nb::list();
  match_threshold = dedup_threshold = specificity_threshold = max_signatures = nb::none();
}

nb::dict StructuralToolCallLearner::to_dict() const {
  nb::list signatures;
  for (nb::handle entry : nb::iter(store)) {
    nb::dict exported;
    exported["sig"] = entry.attr("sig");
    exported["category"] = entry.attr("category");
    exported["minhash"] = steal_or_raise(PySequence_List(entry.attr("minhash").ptr()));
    exported["hits"] = entry.attr("hits");
    exported["source"] = entry.attr("source");
    exported["severity"] = entry.attr("severity");
    signatures.append(exported);
  }
  nb::dict result;
  result["version"] = 1;
  result["signatures"] = signatures;
  return result;
}

size_t StructuralToolCallLearner::load_dict(nb::handle data) {
  // Everything that can reject the input as a whole runs before the store
  // is replaced, so a malformed import never costs the learned entries.
  nb::object source = truthy(data) ? nb::borrow(data) : nb::dict();
  nb::object signatures = source.attr("get")("signatures", nb::list());
  nb::object elements = steal_or_raise(PyObject_GetIter(signatures.ptr()));
  nb::list loaded;
  // `PyIter_Next` returns null both at the end and on an error, so the check after the loop tells
  // them apart; a failing iterator leaves the old store in place.
  while (PyObject* item = PyIter_Next(elements.ptr())) {
    nb::object element = nb::steal(item);
    // A malformed entry is skipped; the rest still load.
    on_exception([&] { loaded.append(read_entry(element)); }, [](nb::python_error&) {});
  }
  if (PyErr_Occurred()) throw nb::python_error();
  // Loaded entries skip the gates of `learn`, so the store may exceed `max_signatures`; new shapes
  // are then refused while duplicates still count.
  store = std::move(loaded);
  const size_t count = nb::len(store);
  records->logger.info("loaded %d learned tool signatures", count);
  return count;
}

}  // namespace vq::call_contour
