// The entry of every extension module of the package: VQ_MODULE(name, m)
// { ... } in place of NB_MODULE(name, m) { ... }.
//
// A module body fails the way a module written in the host language fails:
// the host error it raises reaches the importer as itself, same type, same
// message. NB_MODULE instead replaces every such error by an ImportError
// ("Encountered an error while initializing the extension.") with the
// original only as its cause, so a library that is present but broken (its
// import raising RuntimeError, say) would look absent to an importer that
// tells the two apart by type. A C++ error becomes the host error nanobind
// gives it at any binding's boundary.
//
// Everything else is NB_MODULE_IMPL2 of nanobind 3.1 (pinned in
// pyproject.toml): the same start-up calls, module definition and
// multi-phase initialisation.
#pragma once

#include <nanobind/nanobind.h>

#include "common/host_ops.h"

#define VQ_MODULE(name, variable) VQ_MODULE_IMPL(name, variable)
#define VQ_MODULE_IMPL(name, variable)                                                    \
  static void vq_##name##_body(nanobind::module_);                                        \
  static int vq_##name##_exec(PyObject* m) {                                              \
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);              \
    if (!nanobind::detail::internals) return -1;                                          \
    try {                                                                                 \
      vq_##name##_body(nanobind::borrow<nanobind::module_>(m));                           \
      return 0;                                                                           \
    } catch (...) {                                                                       \
      vq::set_error_from_current_exception();                                             \
      return -1;                                                                          \
    }                                                                                     \
  }                                                                                       \
  static PyObject* vq_##name##_def = nullptr;                                             \
  extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##name(void);                    \
  extern "C" PyObject* PyInit_##name(void) {                                              \
    nanobind::detail::init_singletons();                                                  \
    if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                        \
    if (!vq_##name##_def) {                                                               \
      vq_##name##_def = NB_CALL(module_new)(#name, nullptr, (void*)vq_##name##_exec,      \
                                            NB_ABI_MINOR_TAG);                            \
    }                                                                                     \
    return vq_##name##_def;                                                               \
  }                                                                                       \
  void vq_##name##_body(nanobind::module_ variable)
