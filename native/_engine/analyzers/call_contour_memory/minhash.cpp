#include "_engine/analyzers/call_contour_memory/minhash.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "_engine/analyzers/call_contour_memory/blake2b.h"
#include "_engine/analyzers/call_contour_memory/minhash_slots.h"
#include "common/host_ops.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::call_contour {

namespace {

// Adds the UTF-8 bytes of `text`, a lone surrogate as its three-byte form
// (the host's "surrogatepass"). A str is read from its own storage, and an
// ASCII one is its own UTF-8; any other element is encoded by its own
// `encode` method.
void add_text(ShingleBytes& texts, nb::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    if (PyUnicode_IS_ASCII(text.ptr())) {
      texts.add(std::string_view(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                                 static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))));
    } else {
      texts.add(encode_utf8(stored_text(text), LoneSurrogate::kOwnBytes));
    }
    return;
  }
  nb::object encoded = text.attr("encode")("utf-8", "surrogatepass");
  Py_buffer view;
  if (PyObject_GetBuffer(encoded.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  texts.add(std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
  PyBuffer_Release(&view);
}

nb::tuple slots_as_tuple(const std::vector<uint64_t>& slots) {
  nb::object tuple = steal_or_raise(PyTuple_New(static_cast<Py_ssize_t>(slots.size())));
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    PyObject* value = steal_or_raise(PyLong_FromUnsignedLongLong(slots[slot])).release().ptr();
    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(slot), value);
  }
  return nb::borrow<nb::tuple>(tuple);
}

bool host_equal(PyObject* left, PyObject* right) {
  const int same = PyObject_RichCompareBool(left, right, Py_EQ);
  if (same < 0) throw nb::python_error();
  return same == 1;
}

// Two plain ints whose low 64 bits differ cannot be equal. Most slot pairs
// of unrelated signatures differ, and this answers them without the host's
// comparison; pairs it cannot rule out go to host_equal.
bool plainly_different(PyObject* left, PyObject* right) {
  if (!PyLong_CheckExact(left) || !PyLong_CheckExact(right)) return false;
  return PyLong_AsUnsignedLongLongMask(left) != PyLong_AsUnsignedLongLongMask(right);
}

Blake2bKernel kernel_named(const char* name) {
  for (Blake2bKernel kernel : available_blake2b_kernels()) {
    if (std::strcmp(kernel_name(kernel), name) == 0) return kernel;
  }
  raise_error(PyExc_ValueError, "BLAKE2b kernel not available on this processor");
}

}  // namespace

nb::tuple MinHasher::signature(nb::handle texts) const {
  const size_t slot_count = num_perm_ > 0 ? static_cast<size_t>(num_perm_) : 0;
  if (!truthy(texts)) return slots_as_tuple(std::vector<uint64_t>(slot_count, 0));
  ShingleBytes encoded;
  for (nb::handle text : texts) add_text(encoded, text);
  if (encoded.size() > 0 && num_perm_ > static_cast<long long>(kSaltedSlots)) {
    raise_error(PyExc_OverflowError, "int too big to convert");
  }
  return slots_as_tuple(unlocked_if_long(encoded.digest_bytes() * slot_count,
                                         [&] { return min_hash_slots(encoded, slot_count); }));
}

double MinHasher::jaccard(nb::handle a, nb::handle b) const {
  if (!truthy(a) || !truthy(b)) return 0.0;
  const Py_ssize_t common = std::min(nb::len(a), nb::len(b));
  // Only exact tuples may be read slot by slot: a subtype's len() need not
  // match the storage behind it.
  const bool tuples = PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(b.ptr());
  long long equal = 0;
  for (Py_ssize_t i = 0; i < common; ++i) {
    if (tuples) {
      PyObject* left = PyTuple_GET_ITEM(a.ptr(), i);
      PyObject* right = PyTuple_GET_ITEM(b.ptr(), i);
      if (plainly_different(left, right)) continue;
      equal += host_equal(left, right);
    } else {
      equal += host_equal(nb::object(a[i]).ptr(), nb::object(b[i]).ptr());
    }
  }
  if (num_perm_ == 0) {
    raise_error(PyExc_ZeroDivisionError, "division by zero");
  }
  return static_cast<double>(equal) / static_cast<double>(num_perm_);
}

nb::list salted_blake2b(nb::bytes data, uint32_t first_slot, size_t count, const char* kernel) {
  // Lowered from the largest value, the minimums are the digests themselves.
  std::vector<uint64_t> digests(count, ~uint64_t{0});
  lower_to_salted_digests(std::string_view(data.c_str(), data.size()), first_slot, count,
                          digests.data(), kernel_named(kernel));
  nb::list result;
  for (uint64_t digest : digests) result.append(nb::int_(digest));
  return result;
}

nb::list blake2b_kernels() {
  nb::list names;
  for (Blake2bKernel kernel : available_blake2b_kernels()) names.append(kernel_name(kernel));
  return names;
}

}  // namespace vq::call_contour
