// Host surface of the reference vector core; the work is in sealed_core.cpp
// and unit_rows.cpp.
#include <nanobind/nanobind.h>

#include "core/vector_core/sealed_core.h"

namespace nb = nanobind;
namespace core = vq::vector_core;

using namespace nb::literals;

namespace {

// The cycle collector sees the labels and patterns a core holds, so a cycle
// through them (a pattern map that refers back to its core) is freed.
int traverse_core(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!nb::inst_ready(self)) return 0;
  return nb::inst_ptr<core::SealedCore>(self)->traverse(visit, arg);
}

int clear_core(PyObject* self) {
  if (nb::inst_ready(self)) nb::inst_ptr<core::SealedCore>(self)->clear();
  return 0;
}

PyType_Slot core_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_core)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_core)},
    {0, nullptr},
};

}  // namespace

NB_MODULE(vector_core, m) {
  nb::module_::import_("numpy");  // required: the module does not load without it
  m.doc() = "Labelled reference embeddings, matched by cosine similarity.";

  m.def("_normalize", &core::normalize_rows, "mat"_a,
        "`mat` with every row divided by its Euclidean norm (a zero norm counting as 1.0).");

  nb::class_<core::SealedCore>(m, "SealedCore", nb::type_slots(core_slots),
                               "Reference rows from a bundle document, searched by cosine "
                               "similarity; read-only once built.")
      .def(nb::init<nb::handle>(), "bundle_bytes"_a)
      .def_prop_ro("vectors", [](nb::handle self) {
        return nb::inst_ptr<core::SealedCore>(self)->vectors(self);
      })
      .def_ro("families", &core::SealedCore::families)
      .def_ro("weights", &core::SealedCore::weights)
      .def_ro("opaque", &core::SealedCore::opaque)
      .def_ro("patterns", &core::SealedCore::patterns)
      .def("__len__", &core::SealedCore::size)
      .def("top_match", &core::SealedCore::top_match, "query_vec"_a,
           "The most similar row: {\"score\", \"family\", \"weight\", \"opaque\", \"idx\"}.");
}
