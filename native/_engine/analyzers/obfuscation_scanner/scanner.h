// ObfuscationScanner: the encoding-evasion layer of the engine's layer loop.
//
// `scan(text)` looks for a payload hidden in an encoding or in invisible
// characters. It first looks the stripped text up among the fingerprints of
// attacks confirmed earlier (a hit blocks at once); otherwise it runs every
// detector of the run order (detector.h) on the text, keeps the matches that
// reach `min_confidence`, sorts them best first and derives the verdict from
// the best one. Whenever a match is kept the result asks the caller to run
// its layers again on the decoded text.
//
// Failure: a detector that raises costs only its own match (one debug line);
// any other error of the detector run gives the fail-open result ("ALLOW",
// "NONE", the error's text in `error`, one error line). `scan` never raises
// for a string argument.
//
// Cost: linear in the text for every detector; the learned look-up is one
// SHA-256 and one map read. Any number of threads may scan one instance at
// once; only the learned table is locked, and briefly (learned_table.h).
//
// The detectors, the learned look-up and the run itself are methods of the
// host class, and a caller may replace any of them on the instance or on the
// class (or override it in a subclass): a replaced method is the one that
// runs. When none is replaced, which every scan checks first, the whole run
// stays in C++ on one copy of the text and only the result becomes host
// objects; otherwise the run goes through the host's attributes, one call
// per method.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "_engine/analyzers/obfuscation_scanner/learned_table.h"

namespace vq::obfuscation {

namespace nb = nanobind;

class ObfuscationScanner {
 public:
  // `persistence_path`: the learned-fingerprint file; none or "" for none.
  // `min_confidence` is taken as given and read afresh at every comparison.
  ObfuscationScanner(nb::handle persistence_path, double min_confidence);

  nb::object persistence_path;  // pathlib.Path, or None
  double min_confidence;
  LearnedTable learned;

  // The host's cycle collection reaches the host objects held here, so a
  // cycle through a scanner is freed.
  int traverse(visitproc visit, void* arg) const;
  void clear();
};

// The whole scan of one message; `self` is the host scanner object.
nb::object scan(nb::handle self, nb::handle text);

// Records the methods of the built class that callers may replace; call
// once at load, after every method is defined.
void remember_replaceable_methods(nb::handle scanner_class);

// The learned look-up, then (on a miss) every detector in run order: the
// kept matches in run order. Errors of the look-up propagate.
nb::list decode_all(nb::handle self, nb::handle text);

// (action, threat level) for the best match alone.
nb::tuple build_verdict(nb::handle best);

// The result of a scan that found nothing.
nb::object empty_result(double elapsed_ms);

}  // namespace vq::obfuscation
