#include "_engine/analyzers/pixel_residue_audit/audit.h"

#include <cmath>
#include <string>
#include <utility>

#include "_engine/analyzers/pixel_residue_audit/aggregate.h"
#include "_engine/analyzers/pixel_residue_audit/appended_data.h"
#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"
#include "_engine/analyzers/pixel_residue_audit/pixel_tests.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"
#include "common/records.h"
#include "common/replaceable_methods.h"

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
HostOnce<ReplaceableMethods> replaceable_steps;  // noted once the class exists

// The steps of analyze(): the C++ ones while the instance's methods are the
// class's own, else each through the instance, so that a replaced one runs.
class Steps {
 public:
  explicit Steps(nb::handle self) : self_(self), as_built_(replaceable_steps->as_built(self)) {}

  template <typename Native>
  nb::object call(const char* method, Native&& native, nb::handle argument) const {
    if (as_built_) return native(argument);
    return self_.attr(method)(argument);
  }

 private:
  nb::handle self_;
  bool as_built_;
};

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
  if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) return;
  nb::str message = nb::str("a bytes-like object is required, not '{}'")
                        .format(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(data.ptr()))).attr("__name__"));
  raise_instance(nb::handle(PyExc_TypeError)(message));
}

// The format the declared MIME type names, when it is one this test knows
// (compared as the host compares).
std::optional<ImageFormat> declared_format(nb::handle img) {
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

// `first, second = pair`, as the host unpacks it: any iterable of two.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
  nb::list items = steal_or_raise<nb::list>(PySequence_List(pair.ptr()));
  const size_t count = nb::len(items);
  if (count < 2) {
    raise_error(PyExc_ValueError,
                ("not enough values to unpack (expected 2, got " + std::to_string(count) + ")").c_str());
  }
  if (count > 2) raise_error(PyExc_ValueError, "too many values to unpack (expected 2)");
  return {items[0], items[1]};
}

// The payload gate: a low-bit band so even that its p-value passes
// 1 - _P_BLOCK (as the signal stores it).
bool opens_payload_gate(nb::handle low_bit_signals) {
  const nb::str low_bit("lsb_chisquare");
  for (nb::handle signal : low_bit_signals) {
    if (signal.attr("method").equal(low_bit) &&
        as_double(signal.attr("p_value")) > 1.0 - module_globals().number("_P_BLOCK").value) {
      return true;
    }
  }
  return false;
}

// Steps 3 to 10 of the pipeline; `signals` and `payload` keep what was
// found when an error ends it.
void run_pipeline(const Steps& steps, nb::handle img, nb::list& signals, nb::object& payload) {
  nb::object pil_img = module_globals().get("PILImage").attr("open")(state->bytes_io(img.attr("data")));
  nb::object size = pil_img.attr("size");
  nb::object width = size[0];
  nb::object height = size[1];
  append_unless_none(signals, steps.call("_detect_appended_data", detect_appended_data, img));
  const double min_side = module_globals().number("_MIN_DIMENSION_PX").value;
  if (as_double(width) < min_side || as_double(height) < min_side) return;
  const ModuleNumber max_pixels = module_globals().number("_MAX_IMAGE_PIXELS");
  if (as_double(width) * as_double(height) > max_pixels.value) {
    // Told as an image that Pillow itself refuses at open: one "Failed on" line.
    state->logger.debug(
        "[PixelResidueAudit] Failed on %s: Image size (%s x %s pixels) exceeds limit of %s pixels, "
        "could be decompression bomb",
        img.attr("origin_hint"), width, height, max_pixels.bound);
    return;
  }

  if (!img.attr("mime_type").equal(nb::str("image/jpeg"))) {
    nb::object low_bit = steps.call("_lsb_chisquare", lsb_chisquare, pil_img);
    extend(signals, low_bit);
    if (opens_payload_gate(low_bit)) {
      payload = steps.call("_extract_lsb_bytes", extract_lsb_bytes, pil_img);
      if (truthy(payload)) {
        state->logger.debug(
            "[PixelResidueAudit] LSB payload extracted (%d bytes) from %s \xE2\x80\x94 routing to QR bridge",
            nb::len(payload), img.attr("origin_hint"));
      }
    }
  }
  append_unless_none(signals, steps.call("_alpha_channel_audit", alpha_channel_audit, pil_img));
  if (pil_img.attr("mode").equal(nb::str("P"))) {
    append_unless_none(signals, steps.call("_palette_scan", palette_scan, pil_img));
  }
  append_unless_none(signals, steps.call("_image_in_image", image_in_image, pil_img));
  if (truthy(module_globals().get("_SCIPY_AVAILABLE"))) {
    extend(signals, steps.call("_dct_chisquare", dct_chisquare, pil_img));
  }
}

// The pipeline of one image, guarded as a whole: (signals, payload).
nb::tuple image_pipeline(const Steps& steps, nb::handle img) {
  nb::list signals;
  nb::object payload = nb::none();
  on_exception([&] { run_pipeline(steps, img, signals, payload); },
               [&](nb::python_error& error) {
                 state->logger.debug("[PixelResidueAudit] Failed on %s: %s", img.attr("origin_hint"),
                                     error.value());
               });
  return nb::make_tuple(signals, payload);
}

}  // namespace

const ModuleGlobals& module_globals() { return state->globals; }

void log_test_failure(const char* message, const nb::python_error& error) {
  state->logger.debug(message, error.value());
}

nb::object make_signal(const char* method, const char* channel, double score, double p_value,
                       nb::handle detail) {
  return state->signal_record(method, channel, score, p_value, detail);
}

void define_audit_module(nb::module_& module) {
  state.get([&] {
    nb::object bytes_io = host_attr("io", "BytesIO");
    const Logger logger = module_logger(module);
    module.attr("DetectedImage") = import_name(sibling_module(module, ".media_sorter"), "DetectedImage");

    bind_optional(module, "_PIL_AVAILABLE", {"PILImage"}, import_optional("PIL.Image"));
    bind_optional(module, "_NUMPY_AVAILABLE", {"np"}, import_optional("numpy"));
    bind_optional(module, "_SCIPY_AVAILABLE", {"_scipy_dctn"}, import_optional("scipy.fft", {"dctn"}));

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

PixelResidueAudit::PixelResidueAudit()
    : available(truthy(module_globals().get("_PIL_AVAILABLE")) && truthy(module_globals().get("_NUMPY_AVAILABLE"))) {}

nb::object initialize(PixelResidueAudit& audit) {
  if (audit.initialized) return nb::bool_(true);
  if (audit.available) {
    const char* dct = truthy(module_globals().get("_SCIPY_AVAILABLE")) ? "DCT chi-square active"
                                                                  : "DCT unavailable (install scipy)";
    state->logger.info(
        "[PixelResidueAudit] Statistical stego detection ready (LSB chi-square, alpha audit, "
        "palette scan, image-in-image, %s)",
        dct);
  } else {
    state->logger.info(
        "[PixelResidueAudit] Unavailable \xE2\x80\x94 install Pillow and numpy. pip install Pillow numpy");
  }
  audit.initialized = true;
  return nb::bool_(true);
}

nb::object analyze(nb::handle self, nb::handle images) {
  const double start = wall_clock();
  if (!truthy(self.attr("_available"))) {
    return state->result_record(nb::arg("verdict") = "ALLOW", nb::arg("is_stego") = false,
                                nb::arg("confidence") = 0.5, nb::arg("composite_score") = 0.0,
                                nb::arg("analysis_time_ms") = 0.0);
  }
  const Steps steps(self);
  auto pipeline = [&](nb::handle img) { return image_pipeline(steps, img); };
  nb::list signals;
  nb::object payload = nb::none();
  long count = 0;
  for (nb::handle img : images) {
    auto [image_signals, image_payload] = unpack_pair(steps.call("_analyze_image", pipeline, img));
    extend(signals, image_signals);
    if (truthy(image_payload) && payload.is_none()) payload = image_payload;
    ++count;
  }
  nb::object verdict = steps.call("_aggregate", aggregate, signals);
  const double composite = as_double(verdict[0]);
  const double confidence = as_double(verdict[2]);
  const double elapsed = wall_elapsed_ms(start);
  return state->result_record(
      nb::arg("verdict") = verdict[1], nb::arg("is_stego") = !verdict[1].equal(nb::str("ALLOW")),
      nb::arg("confidence") = round_to(confidence, 4),
      nb::arg("composite_score") = round_to(composite, 2), nb::arg("signals") = signals,
      nb::arg("images_analyzed") = count, nb::arg("analysis_time_ms") = round_to(elapsed, 2),
      nb::arg("extracted_lsb_payload") = payload);
}

nb::tuple analyze_image(nb::handle self, nb::handle img) { return image_pipeline(Steps(self), img); }

nb::object detect_appended_data(nb::handle img) {
  nb::object data = nb::getattr(img, "data", nb::bytes("", 0));
  if (!truthy(data)) data = nb::bytes("", 0);
  const std::optional<ImageFormat> format = declared_format(img);
  if (!format) return nb::none();
  require_bytes(data);
  HostBuffer bytes(data);
  const std::optional<size_t> end = without_gil([&] { return image_end(*format, bytes.bytes()); });
  if (!end) return nb::none();
  const std::string_view trailer = *end < bytes.size() ? bytes.bytes().substr(*end) : std::string_view();
  if (static_cast<double>(trailer.size()) < module_globals().number("_APPENDED_MIN_BYTES").value) return nb::none();

  const char* label = trailer_label(trailer);
  std::string detail = std::to_string(trailer.size()) + " bytes appended after " + mime_type(*format) +
                       " end marker";
  detail += label != nullptr ? std::string(" \xE2\x80\x94 ") + label + " payload (polyglot)"
                             : std::string(" (unexplained trailer)");
  return make_signal("appended_data", "file_tail", label != nullptr ? 0.9 : 0.55, std::nan(""),
                     nb::str(detail.c_str()));
}

void note_replaceable_steps(nb::handle cls) {
  replaceable_steps.get([&] {
    return ReplaceableMethods(cls, {"_analyze_image", "_detect_appended_data", "_aggregate", "_lsb_chisquare",
                                    "_extract_lsb_bytes", "_alpha_channel_audit", "_palette_scan",
                                    "_image_in_image", "_dct_chisquare"});
  });
}

}  // namespace vq::pixel
