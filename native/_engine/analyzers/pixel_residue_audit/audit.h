// PixelResidueAudit: statistical tests on encoded images that find a hidden
// payload without knowing or decoding it (the engine's layer 10).
//
// analyze(images) walks the images once, runs the per-image pipeline on
// each and aggregates the signals of all of them into one verdict:
//
//   open with Pillow -> appended data (every image that opens)
//   -> size gate (32 px a side) -> pixel limit (40 MP declared)
//   -> low-bit pairs (not for "image/jpeg")
//   -> low-bit payload (only when a band's p-value passes 1 - 0.01)
//   -> alpha -> palette (mode "P") -> image in image -> DCT (SciPy only)
//
// Each method counts once with its strongest signal (aggregate.h). Every
// statistical test guards itself: a failing test costs its own signals
// only. The pipeline guards each image as a whole, so an image that does
// not open yields nothing and still counts; one that declares more than
// `_MAX_IMAGE_PIXELS` pixels keeps its appended-data signal, is never
// decoded and counts too. Without Pillow or numpy the module loads and
// every analyze() answers "ALLOW" with confidence 0.5.
//
// Decoding, mode conversion and resampling are Pillow's; the work per
// pixel runs in C++ over the bytes Pillow hands out, with the interpreter
// lock released for a large image. Once any of the steps is replaced on the
// instance or its class, every step is reached through the instance, so
// that the replacement is the one that runs.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "_engine/analyzers/pixel_residue_audit/findings.h"
#include "common/module_globals.h"

namespace vq::pixel {

namespace nb = nanobind;

// The tuning constants as the module binds them when it loads. The tests
// read them back by name at each call (module_globals() below), so rebinding a name
// takes effect at once; only the record defaults keep these values.
inline constexpr double kPBlock = 0.01;
inline constexpr double kPChallenge = 0.05;
inline constexpr double kAlphaNontrivialRatio = 0.3;
inline constexpr double kEntropyDiffThreshold = 1.5;
inline constexpr long kMinDimensionPx = 32;
// Opening reads only the header, so the declared size is known before any
// pixel is decoded; a few dozen bytes may declare 144 MP, whose decoding
// and tests cost seconds and gigabytes.
inline constexpr long kMaxImagePixels = 40'000'000;
inline constexpr long kAppendedMinBytes = 128;

// Imports DetectedImage, probes Pillow, numpy and scipy.fft.dctn (only an
// ImportError counts as absence) and binds the flags, the constants, the
// trailer table, `logger` and the two records in `module`. Call once, at
// load.
void define_audit_module(nb::module_& module);

struct PixelResidueAudit {
  PixelResidueAudit();  // reads `_PIL_AVAILABLE` and `_NUMPY_AVAILABLE` now

  bool available;
  bool initialized = false;
};

// The body of initialize(): one info line on the first call; True.
nb::object initialize(PixelResidueAudit& audit);

// The body of analyze(images): a SteganographyResult. Errors of walking
// `images` and of the aggregation reach the caller.
nb::object analyze(nb::handle self, nb::handle images);

// The steps of the pipeline that callers may replace (steps.h), each taking
// the instance first as its bound method does.
//
// _analyze_image(img): the pipeline of one DetectedImage, (signals list,
// payload bytes or None).
nb::object analyze_image(nb::handle self, nb::handle img);
// _detect_appended_data(img): the appended-data test, a StegoSignal or
// None. No guard of its own: data without a byte search raises TypeError.
nb::object detect_appended_data(nb::handle self, nb::handle img);

// Records the class's replaceable steps, once the class is complete.
void note_replaceable_steps(nb::handle cls);

// The StegoSignal of a finding, or None without one.
nb::object signal_of(const char* method, const char* channel, const std::optional<Finding>& finding);

// Writes one debug line "[PixelResidueAudit] <message>" with the error
// currently being handled.
void log_test_failure(const char* message, const nb::python_error& error);

// The module's names as it binds them now: the optional libraries and the
// tuning constants (AttributeError for a name it does not bind).
const ModuleGlobals& module_globals();

}  // namespace vq::pixel
