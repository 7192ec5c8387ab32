#include "_engine/analyzers/probe_campaign_watch/trigrams.h"

#include <cstdint>
#include <vector>

#include "_engine/analyzers/probe_campaign_watch/trigram_text.h"
#include "common/host_ops.h"
#include "common/text.h"

namespace vq::probe {

namespace {

// The strs of the trigrams met lately, for the life of the process. Texts
// of one language share most of their trigrams, so most of a request's
// pieces are already made, their hashes already taken, and the trigram sets
// of the sessions' last 20 requests point at one str per trigram instead of
// holding copies. Direct-mapped: a slot keeps the last trigram that landed
// on it, so the cache stays bounded (a few hundred KB of slots, one short
// str each) whatever the texts.
//
// Each slot also notes the last set-building pass that added its trigram,
// so a trigram repeated within one text is added once. Used under the
// interpreter lock only.
class TrigramStrings {
 public:
  // Starts filling one set; returns the pass's number.
  uint64_t begin_pass() { return ++passes_; }

  // Whether the trigram at `at` still has to go into the set of `pass`;
  // when it has, `str` is its shared str (borrowed from the cache).
  bool take(const char32_t* at, uint64_t pass, PyObject*& str) {
    const uint64_t key = trigram_key(at);
    Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
    if (slot.key != key) {
      PyObject* made = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, at, 3);
      if (made == nullptr) throw nb::python_error();
      Py_XSETREF(slot.str, made);
      slot.key = key;
      slot.pass = 0;
    }
    if (slot.pass == pass) return false;
    slot.pass = pass;
    str = slot.str;
    return true;
  }

 private:
  static constexpr int kSlotBits = 14;
  static constexpr uint64_t kNoKey = ~uint64_t{0};  // above every 63-bit key

  struct Slot {
    uint64_t key = kNoKey;
    uint64_t pass = 0;
    PyObject* str = nullptr;
  };

  std::vector<Slot> slots_ = std::vector<Slot>(size_t{1} << kSlotBits);
  uint64_t passes_ = 0;
};

// Built without a host call, so a function-local static is safe here; never
// released, as the other module-lifetime host objects.
TrigramStrings& trigram_strings() {
  static auto* strings = new TrigramStrings();
  return *strings;
}

void require_set(nb::handle value) {
  if (!PyAnySet_Check(value.ptr())) raise_error(PyExc_TypeError, "trigram sets must be set or frozenset");
}

}  // namespace

nb::frozenset trigram_set(nb::handle text) {
  const Text normalised = trigram_text(lower_text(text));
  nb::object result = steal_or_raise(PyFrozenSet_New(nullptr));
  if (normalised.size() < 3) return nb::borrow<nb::frozenset>(result);

  TrigramStrings& strings = trigram_strings();
  const uint64_t pass = strings.begin_pass();
  PyObject* piece = nullptr;
  for (size_t i = 0; i + 3 <= normalised.size(); ++i) {
    if (!strings.take(&normalised[i], pass, piece)) continue;
    // A frozenset may be filled while no one else holds it yet.
    if (PySet_Add(result.ptr(), piece) != 0) throw nb::python_error();
  }
  // Strs only, and frozen: the set can never be part of a reference cycle,
  // so the cycle collector need not visit it, as it need not visit a tuple
  // of strs. The 20 sets each session keeps, hundreds of entries apiece,
  // would otherwise make up most of every full collection.
  PyObject_GC_UnTrack(result.ptr());
  return nb::borrow<nb::frozenset>(result);
}

double jaccard(nb::handle a, nb::handle b) {
  require_set(a);
  require_set(b);
  const Py_ssize_t size_a = PySet_GET_SIZE(a.ptr());
  const Py_ssize_t size_b = PySet_GET_SIZE(b.ptr());
  if (size_a == 0 || size_b == 0) return 0.0;

  nb::handle smaller = size_a <= size_b ? a : b;
  nb::handle larger = size_a <= size_b ? b : a;
  Py_ssize_t shared = 0;
  for (nb::handle item : smaller) {
    const int found = PySet_Contains(larger.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    shared += found;
  }
  const Py_ssize_t combined = size_a + size_b - shared;
  return static_cast<double>(shared) / static_cast<double>(combined);
}

}  // namespace vq::probe
