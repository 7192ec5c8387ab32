#include "_engine/analyzers/pixel_residue_audit/pixel_tests.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "_engine/analyzers/pixel_residue_audit/audit.h"
#include "_engine/analyzers/pixel_residue_audit/block_entropy.h"
#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"
#include "_engine/analyzers/pixel_residue_audit/pixel_kernels.h"
#include "_engine/analyzers/pixel_residue_audit/statistics.h"
#include "common/host_ops.h"
#include "common/numbers.h"
#include "common/ordinary_errors.h"

namespace vq::pixel {

namespace {

// Runs `test()`; an error of type Exception (a C++ failure included) is
// logged with `message` and leaves `fallback` as the answer.
template <typename Result, typename Test>
Result guarded(const char* message, Result fallback, Test&& test) {
  return on_exception(std::forward<Test>(test), [&](nb::python_error& error) {
    log_test_failure(message, error);
    return fallback;
  });
}

struct Size {
  size_t width;
  size_t height;
  size_t pixels() const { return width * height; }
};

size_t image_side(nb::handle value) {
  const long long side = as_integer(value, "image side");
  if (side < 0) raise_error(PyExc_ValueError, "image side below 0");
  return static_cast<size_t>(side);
}

Size image_size(nb::handle pil_img) {
  nb::object size = pil_img.attr("size");
  return Size{image_side(size[0]), image_side(size[1])};
}

// The image's mode when it is one of `known` (compared as the host
// compares), else an empty text.
std::string known_mode(nb::handle pil_img, std::initializer_list<const char*> known) {
  nb::object mode = pil_img.attr("mode");
  for (const char* name : known) {
    if (mode.equal(nb::str(name))) return name;
  }
  return {};
}

// The raw samples of an image in its own mode, interleaved pixel by pixel
// and rows top to bottom, with the size they were checked against (read
// once: the kernels index the bytes by it).
class ImageSamples {
 public:
  ImageSamples(nb::handle pil_img, size_t bands)
      : size_(image_size(pil_img)), buffer_(pil_img.attr("tobytes")()) {
    if (!holds_exactly(buffer_, {size_.width, size_.height, bands})) {
      raise_error(PyExc_ValueError, "image data does not hold one byte per sample");
    }
  }

  Size size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {buffer_.data(), buffer_.size()}; }

 private:
  Size size_;
  HostBuffer buffer_;
};

nb::object rgb_image(nb::handle pil_img) {
  if (!known_mode(pil_img, {"RGB"}).empty()) return nb::borrow(pil_img);
  return pil_img.attr("convert")("RGB");
}

// The pair test's p-value and how many cells it counted.
struct PairTest {
  double p;
  size_t cells;
};

PairTest pair_test(std::span<const double> pairs) {
  const PairFit fit = pair_chisquare(pairs);
  return PairTest{chi2_pvalue(fit.chi2, pair_dof(fit)), fit.cells};
}

nb::str text(const std::string& value) { return nb::str(value.c_str(), value.size()); }

}  // namespace

nb::list lsb_chisquare(nb::handle pil_img) {
  nb::list signals;
  return guarded("[PixelResidueAudit] LSB chi-square failed: %s", signals, [&] {
    nb::object image = nb::borrow(pil_img);
    std::string mode = known_mode(image, {"RGB", "RGBA", "L", "LA"});
    if (mode.empty()) {
      image = image.attr("convert")("RGB");
      mode = "RGB";
    }
    const ImageSamples samples(image, mode.size());
    if (samples.size().pixels() < 1000) return signals;
    const std::vector<Histogram> histograms =
        without_gil([&] { return band_histograms(samples.bytes(), mode.size()); });
    const ModuleNumber block = module_globals().number("_P_BLOCK");
    const ModuleNumber challenge = module_globals().number("_P_CHALLENGE");
    const std::string suffix =
        " (threshold_block=" + block.text() + ", threshold_challenge=" + challenge.text() + ")";
    for (size_t band = 0; band < mode.size(); ++band) {
      const double p = pair_test(histograms[band]).p;
      const double score = pair_test_score(p, block.value, challenge.value);
      if (score <= 0) continue;
      signals.append(make_signal("lsb_chisquare", std::string(1, mode[band]).c_str(), round_to(score, 4),
                                 round_to(p, 6), text("LSB chi-square: p=" + format_fixed(p, 4) + suffix)));
    }
    return signals;
  });
}

nb::object extract_lsb_bytes(nb::handle pil_img) {
  return guarded("[PixelResidueAudit] LSB extraction failed: %s", nb::object(nb::none()), [&] {
    const ImageSamples samples(rgb_image(pil_img), 3);
    const size_t n_bytes = samples.bytes().size() / 8;
    if (n_bytes < 4) return nb::object(nb::none());
    nb::object payload = steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n_bytes)));
    uint8_t* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(payload.ptr()));
    without_gil([&] { pack_low_bits(samples.bytes(), {out, n_bytes}); });
    return payload;
  });
}

nb::object alpha_channel_audit(nb::handle pil_img) {
  return guarded("[PixelResidueAudit] Alpha audit failed: %s", nb::object(nb::none()), [&] {
    const std::string mode = known_mode(pil_img, {"RGBA", "LA"});
    if (mode.empty()) return nb::object(nb::none());
    const ImageSamples samples(pil_img, mode.size());
    const size_t samples_count = samples.size().pixels();
    if (samples_count < 100) return nb::object(nb::none());
    const size_t intermediate =
        without_gil([&] { return count_intermediate(samples.bytes(), mode.size(), mode.size() - 1); });
    const double ratio = static_cast<double>(intermediate) / static_cast<double>(samples_count);
    const double threshold = module_globals().number("_ALPHA_NONTRIVIAL_RATIO").value;
    if (!(ratio > threshold)) return nb::object(nb::none());
    const std::string detail = "Alpha channel: " + format_percent(ratio, 1) + " non-trivial values (threshold=" +
                               format_percent(threshold, 0) + ")";
    return make_signal("alpha_channel", "A", round_to(std::min(ratio / 0.8, 1.0), 4), std::nan(""),
                       text(detail));
  });
}

nb::object palette_scan(nb::handle pil_img) {
  return guarded("[PixelResidueAudit] Palette scan failed: %s", nb::object(nb::none()), [&] {
    nb::object palette = pil_img.attr("getpalette")();
    if (palette.is_none() || !truthy(palette)) return nb::object(nb::none());
    std::vector<int> entries;
    for (nb::handle value : palette) {
      const long long component = as_integer(value, "palette entry");
      if (component < -32768 || component > 32767) {
        raise_error(PyExc_OverflowError, "palette value out of bounds for int16");
      }
      entries.push_back(static_cast<int>(component));
    }
    if (entries.size() % 3 != 0) {
      raise_error(PyExc_ValueError, ("cannot reshape array of size " + std::to_string(entries.size()) +
                                     " into shape (3)").c_str());
    }
    const size_t n = entries.size() / 3;
    if (n < 16) return nb::object(nb::none());
    const size_t near = without_gil([&] { return near_duplicate_neighbours(entries); });
    const double ratio = static_cast<double>(near) / static_cast<double>(std::max<size_t>(n - 1, 1));
    if (!(ratio > 0.25)) return nb::object(nb::none());
    const std::string detail = "Palette: " + format_percent(ratio, 1) + " near-duplicate adjacent entries (n=" +
                               std::to_string(n) + ")";
    return make_signal("palette", "palette", round_to(std::min(2.0 * ratio, 1.0), 4), std::nan(""),
                       text(detail));
  });
}

nb::object image_in_image(nb::handle pil_img) {
  return guarded("[PixelResidueAudit] Image-in-image failed: %s", nb::object(nb::none()), [&] {
    const Size size = image_size(pil_img);
    if (size.width < 64 || size.height < 64) return nb::object(nb::none());
    nb::object lanczos = module_globals().get("PILImage").attr("LANCZOS");
    nb::object gray = pil_img.attr("convert")("L");
    const ImageSamples full_plane(gray, 1);
    // Measured while Pillow resamples: the two overlap on a second core.
    PendingBlockEntropy full_measure(full_plane.bytes().data(), full_plane.size().height,
                                     full_plane.size().width);
    nb::object reduced = gray.attr("resize")(
        nb::make_tuple(std::max<size_t>(size.width / 4, 32), std::max<size_t>(size.height / 4, 32)), lanczos);
    nb::object restored = reduced.attr("resize")(nb::make_tuple(size.width, size.height), lanczos);

    const ImageSamples thumb_plane(restored, 1);
    const double thumb_entropy =
        plane_block_entropy(thumb_plane.bytes().data(), thumb_plane.size().height, thumb_plane.size().width);
    const double full_entropy = full_measure.get();
    const double diff = full_entropy - thumb_entropy;
    const ModuleNumber threshold = module_globals().number("_ENTROPY_DIFF_THRESHOLD");
    if (!(diff > threshold.value)) return nb::object(nb::none());
    const std::string detail = "Entropy diff: full=" + format_fixed(full_entropy, 3) + " bits, thumb=" +
                               format_fixed(thumb_entropy, 3) + " bits, \xCE\x94=" + format_fixed(diff, 3) +
                               " (threshold=" + threshold.text() + ")";
    return make_signal("image_in_image", "luminance",
                       round_to(std::min(diff / (2 * threshold.value), 1.0), 4), std::nan(""),
                       text(detail));
  });
}

nb::list dct_chisquare(nb::handle pil_img) {
  nb::list signals;
  return guarded("[PixelResidueAudit] DCT chi-square failed: %s", signals, [&] {
    const ImageSamples plane(pil_img.attr("convert")("YCbCr").attr("getchannel")(0), 1);
    const Size size = plane.size();
    if (size.height < 8 || size.width < 8) return signals;
    const size_t blocks = (size.height / 8) * (size.width / 8);
    const size_t ac_count = blocks * 63;
    if (ac_count < 200) return signals;

    nb::object np = module_globals().get("np");
    nb::object gathered = np.attr("empty")(nb::make_tuple(blocks, 8, 8), "float64");
    {
      HostBuffer out(gathered, true);
      if (out.size() != blocks * 64 * sizeof(double)) {
        raise_error(PyExc_ValueError, "the block array does not hold 64 numbers a block");
      }
      without_gil([&] {
        gather_blocks(plane.bytes(), size.height, size.width,
                      {reinterpret_cast<double*>(out.mutable_data()), blocks * 64});
      });
    }
    // One transform call over every block: the same coefficients as one
    // call per block, without a host call per block. The gathered blocks
    // are ours to overwrite, which spares a second array of their size.
    nb::object transformed =
        module_globals().get("_scipy_dctn")(gathered, nb::arg("axes") = nb::make_tuple(1, 2), nb::arg("norm") = "ortho",
                                     nb::arg("overwrite_x") = true);
    HostBuffer coefficients(np.attr("ascontiguousarray")(transformed, "float64"));
    if (coefficients.size() != blocks * 64 * sizeof(double)) {
      raise_error(PyExc_ValueError, "the transform did not return one 8 x 8 block per block");
    }
    const CoefficientCounts counts = without_gil([&] {
      return ac_coefficient_counts({reinterpret_cast<const double*>(coefficients.data()), blocks * 64});
    });
    if (counts.kept < 100) return signals;
    const PairTest test = pair_test(std::span<const double>(counts.counts).first(30));
    if (test.cells < 2) return signals;
    const double p = test.p;
    const ModuleNumber block = module_globals().number("_P_BLOCK");
    const double score = pair_test_score(p, block.value, module_globals().number("_P_CHALLENGE").value);
    if (score <= 0) return signals;
    const std::string detail = "DCT chi-square: p=" + format_fixed(p, 4) + " (blocks=" +
                               std::to_string(ac_count / 63) + ", ac_coeffs=" + std::to_string(ac_count) +
                               ", threshold_block=" + block.text() + ")";
    signals.append(make_signal("dct_chisquare", "Y", round_to(score, 4), round_to(p, 6), text(detail)));
    return signals;
  });
}

}  // namespace vq::pixel
