#include "_engine/analyzers/probe_campaign_watch/trigrams.h"

#include <cstdint>
#include <unordered_set>

#include "common/host_ops.h"
#include "common/text.h"

namespace probe_campaign_watch {

namespace {

// Lower-cased, stripped, every blank run folded into one " ".
vq::Text normalise(nb::handle text) {
  const vq::Text lowered = vq::to_text(text.attr("lower")());
  const vq::TextView stripped = vq::strip(lowered);
  vq::Text out;
  out.reserve(stripped.size());
  bool in_blank_run = false;
  for (char32_t c : stripped) {
    if (vq::is_space(c)) {
      if (!in_blank_run) out.push_back(U' ');
      in_blank_run = true;
    } else {
      out.push_back(c);
      in_blank_run = false;
    }
  }
  return out;
}

// A code point fits in 21 bits, so three of them make one 63-bit key.
uint64_t trigram_key(const char32_t* at) {
  return (uint64_t{at[0]} << 42) | (uint64_t{at[1]} << 21) | uint64_t{at[2]};
}

void require_set(nb::handle value) {
  if (!PyAnySet_Check(value.ptr())) {
    throw nb::type_error("trigram sets must be set or frozenset");
  }
}

}  // namespace

nb::frozenset trigram_set(nb::handle text) {
  const vq::Text normalised = normalise(text);
  nb::object result = vq::steal_or_raise(PyFrozenSet_New(nullptr));
  if (!result.is_valid()) throw nb::python_error();
  if (normalised.size() < 3) return nb::borrow<nb::frozenset>(result);

  std::unordered_set<uint64_t> seen;
  seen.reserve(normalised.size());
  for (size_t i = 0; i + 3 <= normalised.size(); ++i) {
    if (!seen.insert(trigram_key(&normalised[i])).second) continue;
    nb::str piece = vq::from_text(vq::TextView(&normalised[i], 3));
    // A frozenset may be filled while no one else holds it yet.
    if (PySet_Add(result.ptr(), piece.ptr()) != 0) throw nb::python_error();
  }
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

}  // namespace probe_campaign_watch
