// _HashBasedLearner: the community engine's memory of confirmed threats.
//
// It keeps the SHA-256 digests of normalised texts in a host set, so a text
// that repeats a recorded one up to letter case and white space is known at
// once, before any pattern runs. Normalisation is the host's
// `re.sub(r"\s+", " ", text.strip().lower())`; the digest hashes its strict
// UTF-8 form, so an unpaired surrogate raises UnicodeEncodeError and leaves
// the set unchanged. Each operation costs one normalisation, one SHA-256 and
// one set operation, whatever the number of recorded threats.
//
// The set's single membership tests and insertions are atomic under the
// interpreter lock, which is what concurrent analyses on executor threads
// rely on; the learner takes no lock of its own.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::standalone {

namespace nb = nanobind;

// The normalised text as a host str; non-text raises AttributeError or TypeError.
nb::object normalise(nb::handle text);

// 64 lower-case hex digits of SHA-256 over the normalised text's UTF-8.
nb::object digest(nb::handle text);

class HashLearner {
 public:
  HashLearner();

  void record_threat(nb::handle text);
  bool is_known_threat(nb::handle text) const;
  size_t known_count() const;
  nb::object hashes() const { return hashes_; }

 private:
  nb::object hashes_;  // host set of digest texts; only grows
};

}  // namespace vq::standalone
