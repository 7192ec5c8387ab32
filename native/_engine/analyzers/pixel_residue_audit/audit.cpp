/*
 * Runs the steganography tests over a batch of images and packs the outcome into one result
 * record. Each image passes through a guarded pipeline that yields its signals and perhaps an
 * extracted payload; the signals of the whole batch are then pooled and aggregated into one
 * verdict. Steps are called through the host object, so a replaced method is the one that runs.
 * The module state must be defined before anything else here is used, and the replaceable steps
 * noted before the first analysis.
 */
#include "_engine/analyzers/pixel_residue_audit/audit.h"

#include <optional>
#include <string_view>
#include <vector>

#include "_engine/analyzers/pixel_residue_audit/appended_data.h"
#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"
#include "_engine/analyzers/pixel_residue_audit/steps.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/records.h"

namespace vq::pixel {

namespace {

// Host objects that live as long as the module, bound while it loads.
struct ModuleState {
  ModuleGlobals globals;  // read at use: tests and callers may rebind its names
  Logger logger;
  nb::object signal_record;  // StegoSignal
  nb::object result_record;  // SteganographyResult
  nb::object bytes_io;
};
HostOnce<ModuleState> state;
HostOnce<ReplaceableMethods> replaceable_steps;  // noted once the class exists (steps.h)

nb::list trailer_table() {
  nb::list rows;
  for (const TrailerMagic& row : kTrailerMagics) {
    rows.append(nb::make_tuple(nb::bytes(row.magic.data(), row.magic.size()), row.label));
  }
  return rows;
}

nb::object define_signal_record(nb::module_& module) {
  return define_record(
      module, "StegoSignal",
      {Field::required("method", "str"), Field::required("channel", "str"),
       Field::required("anomaly_score", "float"), Field::required("p_value", "float"),
       Field::required("detail", "str")},
      "A single steganography detection signal.");
}

nb::object define_result_record(nb::module_& module) {
  // The two threshold fields default to the built-in constants; analyze passes neither, so its
  // results carry these defaults.
  return define_record(
      module, "SteganographyResult",
      {Field::required("verdict", "str"), Field::required("is_stego", "bool"),
       Field::required("confidence", "float"), Field::required("composite_score", "float"),
       Field::empty_list("signals", "List[StegoSignal]"),
       Field::with_default("images_analyzed", "int", nb::int_(0)),
       Field::with_default("analysis_time_ms", "float", nb::float_(0.0)),
       Field::with_default("threshold_block", "float", nb::float_(kPBlock)),
       Field::with_default("threshold_challenge", "float", nb::float_(kPChallenge)),
       Field::with_default("extracted_lsb_payload", "Optional[bytes]", nb::none())},
      "Complete steganography analysis result for one or more images.");
}

// TypeError for data that is neither bytes nor bytearray, as the host's
// byte search raises.
void require_bytes(nb::handle data) {
  // Subclasses of both types pass as well; a memoryview does not.
  if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) return;
  raise_error(PyExc_TypeError, "a bytes-like object is required, not '%.100s'", host_type_name(data));
}

// The format the declared MIME type names, when it is one this test knows
// (compared as the host compares).
std::optional<ImageFormat> declared_format(nb::handle img) {
  // An object without the attribute reads as "", which equals none of the known types and so ends
  // in no format.
  nb::object mime = nb::getattr(img, "mime_type", nb::str(""));
  for (ImageFormat format : kImageFormats) {
    if (mime.equal(nb::str(mime_type(format)))) return format;
  }
  return std::nullopt;
}

void extend(nb::list& into, nb::handle found) {
  for (nb::handle item : found) into.append(item);
}

void append_unless_none(nb::list& into, nb::handle found) {
  if (!found.is_none()) into.append(found);
}

// The payload gate: a low-bit band so even that its p-value passes
// 1 - _P_BLOCK (as the signal stores it).
bool opens_payload_gate(nb::handle low_bit_signals) {
  const nb::str low_bit("lsb_chisquare");
  for (nb::handle signal : low_bit_signals) {
    // The p-value must lie strictly above the bound: if _P_BLOCK were 0.01, 0.995 would open the
    // gate and 0.99 would not. One such signal is enough.
    if (signal.attr("method").equal(low_bit) &&
        as_double(signal.attr("p_value")) > 1.0 - module_globals().number("_P_BLOCK").value) {
      return true;
    }
  }
  return false;
}

// Steps 3 to 10 of the pipeline; `signals` and `payload` keep what was
// found when an error ends it.
void run_pipeline(const StepCalls& steps, nb::handle img, nb::list& signals, nb::object& payload) {
  // Pillow's open reads the header and leaves the pixels undecoded, so the size limits below are
  // checked before the costly decoding.
  nb::object pil_img = module_globals().get("PILImage").attr("open")(state->bytes_io(img.attr("data")));
  nb::object size = pil_img.attr("size");
  nb::object width = size[0];
  nb::object height = size[1];
  // Placed ahead of the size limits because it needs only the file bytes: an image too small or
  // too large for the pixel tests still has its tail examined.
  append_unless_none(signals, steps(kDetectAppendedData, img));
  const double min_side = module_globals().number("_MIN_DIMENSION_PX").value;
  // One short side is enough to stop; a side exactly at the minimum goes on.
  if (as_double(width) < min_side || as_double(height) < min_side) return;
  const ModuleNumber max_pixels = module_globals().number("_MAX_IMAGE_PIXELS");
  // Multiplied as doubles, so huge sides cannot overflow an integer. An image exactly at the limit
  // is still tested.
  if (as_double(width) * as_double(height) > max_pixels.value) {
    // Told as an image that Pillow itself refuses at open: one "Failed on" line.
    state->logger.debug(
        "Failed on %s: Image size (%s x %s pixels) exceeds limit of %s pixels, could be decompression bomb",
        img.attr("origin_hint"), width, height, max_pixels.bound);
    return;
  }

  // JPEG compression is lossy and does not keep the low bits of pixels, so the low-bit test is
  // left out for it. The declared type decides here, not the format Pillow recognised.
  if (!img.attr("mime_type").equal(nb::str("image/jpeg"))) {
    nb::object low_bit = steps(kLsbChisquare, pil_img);
    extend(signals, low_bit);
    if (opens_payload_gate(low_bit)) {
      // Written straight into the caller's variable, so the payload survives an error in a later
      // step. An empty one is kept here without a log line, and analyze passes over it.
      payload = steps(kExtractLsbBytes, pil_img);
      if (truthy(payload)) {
        state->logger.debug(
            "LSB payload extracted (%d bytes) from %s \xE2\x80\x94 routing to QR bridge",
            nb::len(payload), img.attr("origin_hint"));
      }
    }
  }
  append_unless_none(signals, steps(kAlphaChannelAudit, pil_img));
  // Mode "P" is Pillow's palette mode; other modes have no colour indices for this scan to read.
  if (pil_img.attr("mode").equal(nb::str("P"))) {
    append_unless_none(signals, steps(kPaletteScan, pil_img));
  }
  append_unless_none(signals, steps(kImageInImage, pil_img));
  // Read for each image, so rebinding the flag on the module switches this step on or off without
  // a new scanner.
  if (truthy(module_globals().get("_SCIPY_AVAILABLE"))) {
    extend(signals, steps(kDctChisquare, pil_img));
  }
}

// The pipeline of one image, guarded as a whole: (signals, payload).
nb::tuple image_pipeline(const StepCalls& steps, nb::handle img) {
  // Both live outside the guarded call: if the third step raises, the signals of the first two are
  // still returned.
  nb::list signals;
  nb::object payload = nb::none();
  on_exception([&] { run_pipeline(steps, img, signals, payload); },
               [&](nb::python_error& error) {
                 state->logger.debug("Failed on %s: %s", img.attr("origin_hint"), error.value());
               });
  return nb::make_tuple(signals, payload);
}

}  // namespace

const ModuleGlobals& module_globals() { return state->globals; }

void log_test_failure(const char* message, const nb::python_error& error) {
  state->logger.debug(message, error.value());
}

// Lets a test hand over its optional finding directly: no finding becomes None, which
// append_unless_none then drops.
nb::object signal_of(const char* method, const char* channel, const std::optional<Finding>& finding) {
  if (!finding) return nb::none();
  return state->signal_record(method, channel, finding->score, finding->p_value,
                              nb::str(finding->detail.c_str(), finding->detail.size()));
}

void define_audit_module(nb::module_& module) {
  state.get([&] {
    nb::object bytes_io = host_attr("io", "BytesIO");
    const Logger logger = module_logger(module, "[PixelResidueAudit] ");
    module.attr("DetectedImage") = import_name(sibling_module(module, ".media_sorter"), "DetectedImage");

    // The flags bound here are read later: the first two by the constructor, the SciPy one by
    // initialize and the pipeline.
    bind_optional(module, "_PIL_AVAILABLE", {"PILImage"}, import_optional("PIL.Image"));
    bind_optional(module, "_NUMPY_AVAILABLE", {"np"}, import_optional("numpy"));
    bind_optional(module, "_SCIPY_AVAILABLE", {"_scipy_dctn"}, import_optional("scipy.fft", {"dctn"}));

    // Published as module names because the steps read them back at use: a rebound _P_BLOCK, for
    // instance, moves the payload gate from the next image on.
    module.attr("_P_BLOCK") = kPBlock;
    module.attr("_P_CHALLENGE") = kPChallenge;
    module.attr("_ALPHA_NONTRIVIAL_RATIO") = kAlphaNontrivialRatio;
    module.attr("_ENTROPY_DIFF_THRESHOLD") = kEntropyDiffThreshold;
    module.attr("_MIN_DIMENSION_PX") = kMinDimensionPx;
    module.attr("_MAX_IMAGE_PIXELS") = kMaxImagePixels;
    module.attr("_APPENDED_MIN_BYTES") = kAppendedMinBytes;
    module.attr("_TRAILER_MAGICS") = trailer_table();
    nb::object signal_record = define_signal_record(module);
    nb::object result_record = define_result_record(module);
    return ModuleState{ModuleGlobals(module, ModuleGlobals::Missing::attribute_error), logger, signal_record,
                       result_record, bytes_io};
  });
}

// Settled at construction from Pillow and numpy alone; without SciPy only the DCT step is lost.
PixelResidueAudit::PixelResidueAudit()
    : available(truthy(module_globals().get("_PIL_AVAILABLE")) && truthy(module_globals().get("_NUMPY_AVAILABLE"))) {}

nb::object initialize(PixelResidueAudit& audit) {
  // A repeated call returns here, so the readiness line is logged once per instance.
  if (audit.initialized) return nb::bool_(true);
  if (audit.available) {
    const char* dct = truthy(module_globals().get("_SCIPY_AVAILABLE")) ? "DCT chi-square active"
                                                                  : "DCT unavailable (install scipy)";
    state->logger.info(
        "Statistical stego detection ready (LSB chi-square, alpha audit, "
        "palette scan, image-in-image, %s)",
        dct);
  } else {
    state->logger.info(
        "Unavailable \xE2\x80\x94 install Pillow and numpy. pip install Pillow numpy");
  }
  // Set, and true returned, even when the libraries are absent; that state shows only in the
  // availability flag.
  audit.initialized = true;
  return nb::bool_(true);
}

nb::object analyze(nb::handle self, nb::handle images) {
  const double start = wall_clock();
  // Read through the host attribute, so a value set on the instance counts. The images are not
  // touched in this case, and images_analyzed stays at its default of 0.
  if (!truthy(self.attr("_available"))) {
    return state->result_record(nb::arg("verdict") = "ALLOW", nb::arg("is_stego") = false,
                                nb::arg("confidence") = 0.5, nb::arg("composite_score") = 0.0,
                                nb::arg("analysis_time_ms") = 0.0);
  }
  const StepCalls steps = replaceable_steps->calls(self);
  nb::list signals;
  nb::object payload = nb::none();
  long count = 0;
  for (nb::handle img : images) {
    // A replacement for this step must also return a pair of signals and payload.
    const std::vector<nb::object> found = unpack(steps(kAnalyzeImage, img), 2);  // signals, payload
    extend(signals, found[0]);
    // The first non-empty payload of the batch wins: with None, empty bytes, "ab" and "cd" from
    // four images, "ab" is reported.
    if (truthy(found[1]) && payload.is_none()) payload = found[1];
    ++count;
  }
  // Sees the signals of all images together, so a method's highest score may come from any one of
  // them.
  nb::object verdict = steps(kAggregate, signals);
  const double composite = as_double(verdict[0]);
  const double confidence = as_double(verdict[2]);
  const double elapsed = wall_elapsed_ms(start);
  // Every verdict other than "ALLOW" sets is_stego. Rounding happens only here, after the verdict
  // is fixed, so it cannot tip a decision.
  return state->result_record(
      nb::arg("verdict") = verdict[1], nb::arg("is_stego") = !verdict[1].equal(nb::str("ALLOW")),
      nb::arg("confidence") = round_to(confidence, 4),
      nb::arg("composite_score") = round_to(composite, 2), nb::arg("signals") = signals,
      nb::arg("images_analyzed") = count, nb::arg("analysis_time_ms") = round_to(elapsed, 2),
      nb::arg("extracted_lsb_payload") = payload);
}

// Gathers the step calls afresh, so it also works when called directly, outside a batch.
nb::object analyze_image(nb::handle self, nb::handle img) {
  return image_pipeline(replaceable_steps->calls(self), img);
}

nb::object detect_appended_data(nb::handle, nb::handle img) {
  nb::object data = nb::getattr(img, "data", nb::bytes("", 0));
  // None and other empty values are treated as no bytes at all.
  if (!truthy(data)) data = nb::bytes("", 0);
  const std::optional<ImageFormat> format = declared_format(img);
  // Comes before the type check: an image of an undeclared or unknown type gives None whatever its
  // data is.
  if (!format) return nb::none();
  require_bytes(data);
  HostBuffer bytes(data);
  const std::optional<size_t> end = pixel_work(bytes.size(), [&] { return image_end(*format, bytes.bytes()); });
  if (!end) return nb::none();
  // The end may lie past the data when the last-marker fallback is used: "IEND" at offset 16 of a
  // 20-byte file gives 24. The comparison keeps substr from throwing and yields an empty trailer.
  const std::string_view trailer = *end < bytes.size() ? bytes.bytes().substr(*end) : std::string_view();
  const double min_bytes = module_globals().number("_APPENDED_MIN_BYTES").value;
  return signal_of("appended_data", "file_tail", appended_data_finding(*format, trailer, min_bytes));
}

// Call after the class has all its methods and before the first analysis, since analyze and
// analyze_image both take their step calls from what is recorded here.
void note_replaceable_steps(nb::handle cls) {
  replaceable_steps.get([&] {
    return ReplaceableMethods::of(cls, kAnalyzeImage, kDetectAppendedData, kAggregate, kPixelTests);
  });
}

}  // namespace vq::pixel
