// Host interface of the structural tool-call learner; argument conversion only.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/call_contour_memory/learner.h"
#include "_engine/analyzers/call_contour_memory/minhash.h"
#include "_engine/analyzers/call_contour_memory/normalizer.h"
#include "common/gc_slots.h"
#include "common/host_class.h"
#include "common/module_entry.h"
#include "common/parameters.h"

namespace nb = nanobind;
using vq::call_contour::MinHasher;
using vq::call_contour::StructuralToolCallLearner;

// The order of installation matters to the learner: its constructor seeds from the shared records
// and its methods build their results with them, so the records must exist before the first
// instance is made.
VQ_MODULE(call_contour_memory, m) {
  vq::call_contour::install_normalizer_tables(m);

  // The text in the template argument is the signature callers see, and the parameter names and
  // defaults are written there; the C++ pointer beside it supplies only the types, so the two must
  // change together.
  vq::def<"def _flatten_args(args: object) -> str">(m, &vq::call_contour::flatten_args);
  vq::define_function<"def normalize_tool_call(name: str | None, args: object) -> str">(
      m, &vq::call_contour::normalize_tool_call, "Return a canonical structural signature string for a tool call.");
  vq::def<"def shingles(sig: str) -> set[str]">(m, &vq::call_contour::shingles);

  nb::class_<MinHasher> hasher(m, "MinHasher", nb::dynamic_attr(),
                               "Deterministic MinHash: N independent salted-blake2b hashes.");
  // The count of hashes is fixed here for the life of the hasher, since the property below offers
  // no setter.
  vq::def<"def __init__(self, num_perm: int = 64) -> None">(hasher, nb::init<long long>());
  hasher.def_prop_ro("num_perm", &MinHasher::num_perm);
  vq::def<"def signature(self, shs: set[str]) -> tuple[int, ...]">(hasher, &MinHasher::signature);
  vq::def<"def jaccard(self, a: tuple[int, ...], b: tuple[int, ...]) -> float">(hasher, &MinHasher::jaccard);
  // The last argument selects a kernel by name, which lets each kernel's digests be compared with
  // the others' on one message.
  vq::def<"def _salted_blake2b(data: bytes, first_slot: int, count: int, kernel: str) -> list[int]">(
      m, &vq::call_contour::salted_blake2b);
  vq::def<"def _blake2b_kernels() -> list[str]">(m, &vq::call_contour::blake2b_kernels);

  vq::call_contour::install_learner_records(m);

  // The learner owns host lists and arbitrary host objects, which may lead back to the learner
  // itself. The extra slots let the host's cycle collector see them; without that such a cycle
  // would never be freed.
  nb::class_<StructuralToolCallLearner> learner(
      m, "StructuralToolCallLearner", nb::dynamic_attr(),
      "Learns the structure of confirmed malicious tool calls and matches their variants.",
      nb::type_slots(vq::gc_slots<StructuralToolCallLearner>()));
  // The four tuning values arrive as plain host objects and `seed_baseline` as a handle tested for
  // truth, so only `num_perm` is converted to a C++ number.
  vq::def<"def __init__(self, num_perm: int = 64, match_threshold: float = 0.5, dedup_threshold: float = 0.92, "
          "specificity_threshold: float = 0.5, max_signatures: int = 20000, seed_baseline: bool = True) -> None">(
      learner, nb::init<long long, nb::object, nb::object, nb::object, nb::object, nb::handle>());
  // The tuning values are kept exactly as given; the stub names the type they are meant to hold.
  learner
      .def_rw("match_threshold", &StructuralToolCallLearner::match_threshold,
              nb::for_getter(nb::sig("def match_threshold(self) -> float")),
              nb::for_setter(nb::sig("def match_threshold(self, value: float, /) -> None")))
      .def_rw("dedup_threshold", &StructuralToolCallLearner::dedup_threshold,
              nb::for_getter(nb::sig("def dedup_threshold(self) -> float")),
              nb::for_setter(nb::sig("def dedup_threshold(self, value: float, /) -> None")))
      .def_rw("specificity_threshold", &StructuralToolCallLearner::specificity_threshold,
              nb::for_getter(nb::sig("def specificity_threshold(self) -> float")),
              nb::for_setter(nb::sig("def specificity_threshold(self, value: float, /) -> None")))
      .def_rw("max_signatures", &StructuralToolCallLearner::max_signatures,
              nb::for_getter(nb::sig("def max_signatures(self) -> int")),
              nb::for_setter(nb::sig("def max_signatures(self, value: int, /) -> None")))
      .def_rw("_store", &StructuralToolCallLearner::store)
      .def_rw("_benign", &StructuralToolCallLearner::benign)
      .def_ro("_hasher", &StructuralToolCallLearner::hasher);
  // Everything after the star is keyword-only for callers, yet reaches the C++ method by position,
  // so the order here must stay that of its parameters.
  vq::def<"def learn(self, name: str, args: object, category: str, *, confirmed: bool = True, "
          "severity: str = 'HIGH', source: str = 'confirmed') -> LearnOutcome">(
      learner, &StructuralToolCallLearner::learn,
      "Learn a confirmed-malicious tool call, gated on specificity + dedup + cap.");
  // Matching leaves the store as it was: hit counts rise only when `learn` meets a duplicate.
  vq::def<"def match(self, name: str, args: object) -> MatchResult">(
      learner, &StructuralToolCallLearner::match, "Fuzzy-match a new call against the learned structural signatures.");
  // A benign call added later affects only later `learn` calls; signatures already stored stay and
  // still match.
  vq::def<"def add_benign(self, name: str, args: object) -> None">(learner, &StructuralToolCallLearner::add_benign);
  learner.def_prop_ro("size", &StructuralToolCallLearner::size);
  // Only the learned signatures are exported. Thresholds, cap, permutation count and benign set
  // are left out, so whoever restores a learner must configure it again.
  vq::def<"def to_dict(self) -> dict[str, typing.Any]">(learner, &StructuralToolCallLearner::to_dict);
  vq::def<"def load_dict(self, data: dict[str, typing.Any]) -> int">(
      learner, &StructuralToolCallLearner::load_dict,
      "Load persisted signatures (replaces the store). Returns count loaded.");
  vq::def<"def _mh(self, name: str, args: object) -> tuple[str, tuple[int, ...]]">(
      learner, &StructuralToolCallLearner::signature_pair);
  // Takes the second element of the pair that `_mh` returns, not the signature text.
  vq::def<"def _max_benign_jaccard(self, mh: tuple[int, ...]) -> float">(
      learner, &StructuralToolCallLearner::max_benign_jaccard);
}
