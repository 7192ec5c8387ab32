#include "_engine/analyzers/call_contour_memory/minhash.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "_engine/analyzers/call_contour_memory/blake2b.h"
#include "common/host_ops.h"

namespace vq::call_contour {

namespace {

constexpr uint64_t kSlotStart = uint64_t{1} << 63;
constexpr long long kSaltedSlots = 65536;  // what two salt bytes can tell apart
// Below this many digests a signature takes less time than handing the
// interpreter lock over would cost another thread.
constexpr size_t kDigestsWithoutLock = 2048;

// The texts of one signature as UTF-8 bytes in one buffer, so that hashing
// needs neither the host objects nor the interpreter lock.
class EncodedTexts {
 public:
  void add(nb::handle text) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
      append(static_cast<const char*>(PyUnicode_DATA(text.ptr())),
             static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
      return;
    }
    nb::object encoded = surrogatepass_utf8(text);
    Py_buffer view;
    if (PyObject_GetBuffer(encoded.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    append(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
  }

  size_t size() const { return ends_.size(); }

  std::string_view operator[](size_t index) const {
    const size_t start = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(start, ends_[index] - start);
  }

 private:
  // The host's own encoder: a lone surrogate becomes its three-byte form.
  static nb::object surrogatepass_utf8(nb::handle text) {
    if (PyUnicode_Check(text.ptr())) {
      return steal_or_raise(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    }
    return text.attr("encode")("utf-8", "surrogatepass");
  }

  void append(const char* data, size_t length) {
    bytes_.append(data, length);
    ends_.push_back(bytes_.size());
  }

  std::string bytes_;
  std::vector<size_t> ends_;
};

std::vector<uint64_t> min_hashes(const EncodedTexts& texts, size_t slot_count) {
  std::vector<uint64_t> slots(slot_count, kSlotStart);
  for (size_t index = 0; index < texts.size(); ++index) {
    lower_to_salted_digests(texts[index], 0, slot_count, slots.data());
  }
  return slots;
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
  EncodedTexts encoded;
  for (nb::handle text : texts) encoded.add(text);
  if (encoded.size() > 0 && num_perm_ > kSaltedSlots) {
    raise_error(PyExc_OverflowError, "int too big to convert");
  }
  std::vector<uint64_t> slots;
  if (encoded.size() * slot_count < kDigestsWithoutLock) {
    slots = min_hashes(encoded, slot_count);
  } else {
    nb::gil_scoped_release unlocked;
    slots = min_hashes(encoded, slot_count);
  }
  return slots_as_tuple(slots);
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
