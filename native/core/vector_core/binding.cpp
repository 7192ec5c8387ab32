// Host surface of the reference vector core; the work is in sealed_core.cpp
// and unit_rows.cpp.
#include <nanobind/nanobind.h>

#include "common/gc_slots.h"
#include "common/host_class.h"
#include "common/imports.h"
#include "common/module_entry.h"
#include "common/parameters.h"
#include "core/vector_core/sealed_core.h"

namespace nb = nanobind;
namespace core = vq::vector_core;

VQ_MODULE(vector_core, m) {
  vq::host_module("numpy");  // required: the module does not load without it
  m.doc() = "Labelled reference embeddings, matched by cosine similarity.";

  vq::define_function<"def _normalize(mat: numpy.typing.NDArray[typing.Any]) -> numpy.typing.NDArray[typing.Any]">(
      m, &core::normalize_rows,
      "`mat` with every row divided by its Euclidean norm (a zero norm counting as 1.0).");

  // The cycle collector sees the labels and patterns a core holds, so a cycle
  // through them (a pattern map that refers back to its core) is freed.
  nb::class_<core::SealedCore> sealed_core(m, "SealedCore", nb::dynamic_attr(),
                                           nb::type_slots(vq::gc_slots<core::SealedCore>()),
                                           "Reference rows from a bundle document, searched by cosine "
                                           "similarity; read-only once built.");
  vq::def<"def __init__(self, bundle_bytes: bytes | str) -> None">(sealed_core, nb::init<nb::handle>());
  sealed_core
      .def_prop_ro(
          "vectors",
          [](nb::handle self) {
            // The view keeps `self` alive, so the getter takes the handle, which
            // nanobind hands over unchecked.
            return vq::initialized<core::SealedCore>(self).vectors(self);
          },
          nb::sig("def vectors(self) -> numpy.typing.NDArray[numpy.float32]"))
      .def_ro("families", &core::SealedCore::families, nb::sig("def families(self) -> list[typing.Any]"))
      .def_ro("weights", &core::SealedCore::weights, nb::sig("def weights(self) -> list[typing.Any]"))
      .def_ro("opaque", &core::SealedCore::opaque, nb::sig("def opaque(self) -> list[typing.Any]"))
      .def_ro("patterns", &core::SealedCore::patterns, nb::sig("def patterns(self) -> typing.Any"));
  vq::def<"def __len__(self) -> int">(sealed_core, &core::SealedCore::size);
  vq::def<"def top_match(self, query_vec: collections.abc.Sequence[float] | numpy.typing.NDArray[typing.Any]) "
          "-> dict[str, typing.Any]">(
      sealed_core, &core::SealedCore::top_match,
      "The most similar row: {\"score\", \"family\", \"weight\", \"opaque\", \"idx\"}.");
}
