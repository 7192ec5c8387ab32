#include "_engine/analyzers/call_contour_memory/minhash.h"

#include <blake2.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "_engine/analyzers/call_contour_memory/host.h"

namespace vq::call_contour {

namespace {

constexpr uint64_t kSlotStart = uint64_t{1} << 63;
constexpr long long kSaltedSlots = 65536;  // what two salt bytes can tell apart
constexpr size_t kDigestBytes = 8;

// Below this many hashes (about a tenth of a millisecond) handing the
// interpreter lock to another thread costs more than it lets run.
constexpr size_t kHashesWorthReleasing = 1024;

// The UTF-8 bytes of every text, end to end, and where each text ends: our
// own copy, so the hashing needs no host object and no lock.
struct EncodedTexts {
  std::string bytes;
  std::vector<size_t> ends;
};

class BufferView {
 public:
  explicit BufferView(nb::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_;
};

// Strict UTF-8, as str.encode("utf-8"): a lone surrogate raises the host's
// UnicodeEncodeError. A text that is not a str is encoded by its own encode
// method, and whatever bytes-like object that returns is hashed.
void append_utf8(nb::handle text, EncodedTexts& encoded) {
  nb::object data = PyUnicode_Check(text.ptr()) ? check(PyUnicode_AsUTF8String(text.ptr()))
                                                : text.attr("encode")("utf-8");
  encoded.bytes.append(BufferView(data).bytes());
  encoded.ends.push_back(encoded.bytes.size());
}

// The parameter block hashlib.blake2b(data, digest_size=8, salt=salt) builds:
// no key, sequential mode (fan-out 1, depth 1, no leaf, node or inner
// sizes), zero personalisation. The salt is the slot index in two
// little-endian bytes, zero-padded to the full 16 as hashlib pads a shorter
// salt.
blake2b_param slot_parameters(uint16_t slot) {
  blake2b_param parameters{};
  parameters.digest_length = kDigestBytes;
  parameters.key_length = 0;
  parameters.fanout = 1;
  parameters.depth = 1;
  parameters.salt[0] = static_cast<uint8_t>(slot & 0xFF);
  parameters.salt[1] = static_cast<uint8_t>(slot >> 8);
  return parameters;
}

// The digest read as a little-endian unsigned integer.
uint64_t slot_hash(const blake2b_param& parameters, std::string_view data) {
  blake2b_state state;
  uint8_t digest[kDigestBytes];
  if (blake2b_init_param(&state, &parameters) != 0 ||
      blake2b_update(&state, reinterpret_cast<const uint8_t*>(data.data()), data.size()) != 0 ||
      blake2b_final(&state, digest, sizeof digest) != 0) {
    throw std::runtime_error("BLAKE2b refused the slot parameters");
  }
  uint64_t value = 0;
  for (int i = kDigestBytes - 1; i >= 0; --i) value = (value << 8) | digest[i];
  return value;
}

// Touches no host object, so it may run without the interpreter lock.
void lower_slots(const EncodedTexts& texts, std::vector<uint64_t>& slots) {
  const std::string_view bytes = texts.bytes;
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    const blake2b_param parameters = slot_parameters(static_cast<uint16_t>(slot));
    size_t begin = 0;
    for (size_t end : texts.ends) {
      slots[slot] = std::min(slots[slot], slot_hash(parameters, bytes.substr(begin, end - begin)));
      begin = end;
    }
  }
}

nb::tuple slots_as_tuple(const std::vector<uint64_t>& slots) {
  nb::object tuple = check(PyTuple_New(static_cast<Py_ssize_t>(slots.size())));
  for (size_t slot = 0; slot < slots.size(); ++slot) {
    PyObject* value = check(PyLong_FromUnsignedLongLong(slots[slot])).release().ptr();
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
  EncodedTexts encoded;
  for (nb::handle text : texts) {
    append_utf8(text, encoded);
    // The first text already needs a salt for every slot.
    if (num_perm_ > kSaltedSlots) raise(PyExc_OverflowError, "int too big to convert");
  }
  std::vector<uint64_t> slots(slot_count, kSlotStart);
  if (encoded.ends.size() * slot_count >= kHashesWorthReleasing) {
    nb::gil_scoped_release unlocked;
    lower_slots(encoded, slots);
  } else {
    lower_slots(encoded, slots);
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
    raise(PyExc_ZeroDivisionError, "division by zero");
  }
  return static_cast<double>(equal) / static_cast<double>(num_perm_);
}

}  // namespace vq::call_contour
