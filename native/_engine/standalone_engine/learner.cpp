/*
 * Turns a text into a digest key and keeps such keys in a host set. Recording and look-up both go
 * through digest, so they agree on which texts count as equal.
 */
#include "_engine/standalone_engine/learner.h"

#include "_engine/standalone_engine/text_forms.h"
#include "common/fingerprint.h"
#include "common/host_ops.h"
#include "common/text.h"

namespace vq::standalone {

nb::object normalise(nb::handle text) {
  nb::object stripped = steal_or_raise(PyObject_CallMethod(text.ptr(), "strip", nullptr));
  // "  Foo \n BAR " becomes "foo bar".
  return from_text(collapse_whitespace(lower_text(stripped)));
}

nb::object digest(nb::handle text) {
  // The bytes object must outlive the hashing, which reads through its pointer.
  nb::bytes utf8 = steal_or_raise<nb::bytes>(PyUnicode_AsUTF8String(normalise(text).ptr()));
  std::string hex = sha256_hex({utf8.c_str(), utf8.size()});
  return from_ascii(hex);
}

HashLearner::HashLearner() : hashes_(steal_or_raise(PySet_New(nullptr))) {}

void HashLearner::record_threat(nb::handle text) {
  nb::object key = digest(text);
  if (PySet_Add(hashes_.ptr(), key.ptr()) < 0) throw nb::python_error();
}

bool HashLearner::is_known_threat(nb::handle text) const { return contains(hashes_, digest(text)); }

size_t HashLearner::known_count() const { return nb::len(hashes_); }

}  // namespace vq::standalone
