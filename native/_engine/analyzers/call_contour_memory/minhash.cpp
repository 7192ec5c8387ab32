#include "_engine/analyzers/call_contour_memory/minhash.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host_ops.h"

namespace vq::call_contour {

namespace {

constexpr uint64_t kSlotStart = uint64_t{1} << 63;
constexpr long long kSaltedSlots = 65536;  // what two salt bytes can tell apart

// The host's hashlib.blake2b. Each slot keeps a hasher made once with its
// salt and no data; hashing copies it, feeds the text and reads the digest,
// which spares the keyword parsing and parameter-block set-up of a fresh
// blake2b(data, digest_size=8, salt=...) per slot. Leaked on purpose:
// module-lifetime objects.
class HostBlake2b {
 public:
  HostBlake2b()
      : constructor_(nb::module_::import_("hashlib").attr("blake2b")),
        copy_name_("copy"),
        update_name_("update"),
        digest_name_("digest") {}

  uint64_t hash(nb::handle data, uint16_t slot) {
    nb::object hasher = call_method(copy_name_, salted(slot));
    call_method(update_name_, hasher, data);
    nb::object digest = call_method(digest_name_, hasher);
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest.ptr()));
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
  }

 private:
  static nb::object call_method(nb::handle name, nb::handle self, nb::handle arg = nb::handle()) {
    PyObject* args[] = {self.ptr(), arg.ptr()};
    const size_t count = arg.is_valid() ? 2 : 1;
    return steal_or_raise(PyObject_VectorcallMethod(
        name.ptr(), args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }

  nb::handle salted(uint16_t slot) {
    while (salted_.size() <= slot) {
      char salt[16] = {};
      salt[0] = static_cast<char>(salted_.size() & 0xFF);
      salt[1] = static_cast<char>(salted_.size() >> 8);
      salted_.push_back(constructor_(nb::arg("digest_size") = 8,
                                     nb::arg("salt") = nb::bytes(salt, sizeof salt)));
    }
    return salted_[slot];
  }

  nb::object constructor_;
  nb::str copy_name_;
  nb::str update_name_;
  nb::str digest_name_;
  std::vector<nb::object> salted_;
};

HostBlake2b& host_blake2b() {
  static HostBlake2b* instance = new HostBlake2b();
  return *instance;
}

// The UTF-8 bytes of one text as a host bytes object; strict, as str.encode.
nb::object utf8_bytes(nb::handle text) {
  if (PyUnicode_Check(text.ptr())) {
    return steal_or_raise(PyUnicode_AsUTF8String(text.ptr()));
  }
  return text.attr("encode")("utf-8");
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

}  // namespace

nb::tuple MinHasher::signature(nb::handle texts) const {
  const size_t slot_count = num_perm_ > 0 ? static_cast<size_t>(num_perm_) : 0;
  if (!truthy(texts)) return slots_as_tuple(std::vector<uint64_t>(slot_count, 0));
  std::vector<uint64_t> slots(slot_count, kSlotStart);
  HostBlake2b& blake2b = host_blake2b();
  for (nb::handle text : texts) {
    nb::object data = utf8_bytes(text);
    for (size_t slot = 0; slot < slot_count; ++slot) {
      if (static_cast<long long>(slot) >= kSaltedSlots) {
        raise_error(PyExc_OverflowError, "int too big to convert");
      }
      slots[slot] = std::min(slots[slot], blake2b.hash(data, static_cast<uint16_t>(slot)));
    }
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

}  // namespace vq::call_contour
