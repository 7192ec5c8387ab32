// Host interface of the structural tool-call learner; argument conversion only.
#include <nanobind/nanobind.h>

#include "_engine/analyzers/call_contour_memory/learner.h"
#include "_engine/analyzers/call_contour_memory/minhash.h"
#include "_engine/analyzers/call_contour_memory/normalizer.h"
#include "common/gc_slots.h"
#include "common/host_class.h"
#include "common/module_entry.h"

namespace nb = nanobind;
using namespace nb::literals;
using vq::call_contour::MinHasher;
using vq::call_contour::StructuralToolCallLearner;

VQ_MODULE(call_contour_memory, m) {
  vq::call_contour::install_normalizer_tables(m);

  m.def("_flatten_args", &vq::call_contour::flatten_args, "args"_a.none());
  vq::define_function(m, "normalize_tool_call", &vq::call_contour::normalize_tool_call,
                      "Return a canonical structural signature string for a tool call.",
                      "name"_a.none(), "args"_a.none(),
                      nb::sig("def normalize_tool_call(name: str | None, args: object) -> str"));
  m.def("shingles", &vq::call_contour::shingles, "sig"_a,
        nb::sig("def shingles(sig: str) -> set[str]"));

  nb::class_<MinHasher>(m, "MinHasher", nb::dynamic_attr(),
                        "Deterministic MinHash: N independent salted-blake2b hashes.")
      .def(nb::init<long long>(), "num_perm"_a = 64)
      .def_prop_ro("num_perm", &MinHasher::num_perm)
      .def("signature", &MinHasher::signature, "shs"_a,
           nb::sig("def signature(self, shs: set[str]) -> tuple[int, ...]"))
      .def("jaccard", &MinHasher::jaccard, "a"_a, "b"_a,
           nb::sig("def jaccard(self, a: tuple[int, ...], b: tuple[int, ...]) -> float"));
  m.def("_salted_blake2b", &vq::call_contour::salted_blake2b, "data"_a, "first_slot"_a, "count"_a,
        "kernel"_a);
  m.def("_blake2b_kernels", &vq::call_contour::blake2b_kernels);

  vq::call_contour::install_learner_records(m);

  nb::class_<StructuralToolCallLearner>(
      m, "StructuralToolCallLearner", nb::dynamic_attr(),
      "Learns the structure of confirmed malicious tool calls and matches their variants.",
      nb::type_slots(vq::gc_slots<StructuralToolCallLearner>()))
      .def(nb::init<long long, nb::object, nb::object, nb::object, nb::object, nb::handle>(),
           "num_perm"_a = 64, "match_threshold"_a.none() = 0.5, "dedup_threshold"_a.none() = 0.92,
           "specificity_threshold"_a.none() = 0.5, "max_signatures"_a.none() = 20000,
           "seed_baseline"_a.none() = true,
           nb::sig("def __init__(self, num_perm: int = 64, match_threshold: float = 0.5, "
                   "dedup_threshold: float = 0.92, specificity_threshold: float = 0.5, "
                   "max_signatures: int = 20000, seed_baseline: bool = True) -> None"))
      // The tuning values are kept exactly as given; the stub names the type they are meant to hold.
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
      .def_ro("_hasher", &StructuralToolCallLearner::hasher)
      .def("learn", &StructuralToolCallLearner::learn, "name"_a.none(), "args"_a.none(),
           "category"_a.none(), nb::kw_only(), "confirmed"_a.none() = true,
           "severity"_a.none() = "HIGH", "source"_a.none() = "confirmed",
           nb::sig("def learn(self, name: str, args: object, category: str, *, "
                   "confirmed: bool = True, severity: str = 'HIGH', source: str = 'confirmed') "
                   "-> LearnOutcome"),
           "Learn a confirmed-malicious tool call, gated on specificity + dedup + cap.")
      .def("match", &StructuralToolCallLearner::match, "name"_a.none(), "args"_a.none(),
           nb::sig("def match(self, name: str, args: object) -> MatchResult"),
           "Fuzzy-match a new call against the learned structural signatures.")
      .def("add_benign", &StructuralToolCallLearner::add_benign, "name"_a.none(), "args"_a.none(),
           nb::sig("def add_benign(self, name: str, args: object) -> None"))
      .def_prop_ro("size", &StructuralToolCallLearner::size)
      .def("to_dict", &StructuralToolCallLearner::to_dict,
           nb::sig("def to_dict(self) -> dict[str, typing.Any]"))
      .def("load_dict", &StructuralToolCallLearner::load_dict, "data"_a.none(),
           nb::sig("def load_dict(self, data: dict[str, typing.Any]) -> int"),
           "Load persisted signatures (replaces the store). Returns count loaded.")
      .def("_mh", &StructuralToolCallLearner::signature_pair, "name"_a.none(), "args"_a.none())
      .def("_max_benign_jaccard", &StructuralToolCallLearner::max_benign_jaccard, "mh"_a.none());
}
