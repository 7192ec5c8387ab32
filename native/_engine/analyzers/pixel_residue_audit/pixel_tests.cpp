/*
 * Checks a decoded Pillow image for signs of hidden data with statistical tests on its samples,
 * palette, block entropy and DCT coefficients. A test runs its body inside `guarded`, has the host
 * convert or resample, and views the resulting bytes through `ImageSamples` or `HostBuffer`. The
 * callables given to `pixel_work` touch plain memory only, never host objects. The counts then go
 * to a finding function, whose result `signal_of` turns into the host's answer; the low-bit
 * extraction returns raw bytes instead. Thresholds are looked up in the module on each call, so a
 * changed constant takes effect on the next one.
 */
#include "_engine/analyzers/pixel_residue_audit/pixel_tests.h"

#include <algorithm>
#include <future>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "_engine/analyzers/pixel_residue_audit/audit.h"
#include "_engine/analyzers/pixel_residue_audit/block_entropy.h"
#include "_engine/analyzers/pixel_residue_audit/findings.h"
#include "_engine/analyzers/pixel_residue_audit/host_buffer.h"
#include "_engine/analyzers/pixel_residue_audit/pixel_kernels.h"
#include "common/host_ops.h"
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
  // Checked before the cast, since a negative side would wrap to a huge unsigned one.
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
    // The text returned has one letter per band, so callers use its length as the band count and
    // its letters as band labels.
    if (mode.equal(nb::str(name))) return name;
  }
  return {};
}

// The raw samples of an image in its own mode, interleaved pixel by pixel
// and rows top to bottom, with the size they were checked against (read
// once: the kernels index the bytes by it).
class ImageSamples {
 public:
  // `size_` is declared before `buffer_`, so the size is read before the host produces the bytes,
  // and the check below compares the two. A 10 x 4 RGB image must give 10 * 4 * 3 = 120 bytes.
  ImageSamples(nb::handle pil_img, size_t bands)
      : size_(image_size(pil_img)), buffer_(pil_img.attr("tobytes")()) {
    if (!holds_exactly(buffer_, {size_.width, size_.height, bands})) {
      raise_error(PyExc_ValueError, "image data does not hold one byte per sample");
    }
  }

  Size size() const { return size_; }
  // The span points into `buffer_`, so it must not outlive this object.
  std::span<const uint8_t> bytes() const { return {buffer_.data(), buffer_.size()}; }

 private:
  Size size_;
  HostBuffer buffer_;
};

nb::object rgb_image(nb::handle pil_img) {
  // An RGB image is passed on as a new reference to the same object, with no conversion.
  if (!known_mode(pil_img, {"RGB"}).empty()) return nb::borrow(pil_img);
  return pil_img.attr("convert")("RGB");
}

// A tuning constant of the module, read now.
Threshold threshold(const char* name) {
  const ModuleNumber number = module_globals().number(name);
  return Threshold{number.value, number.text()};
}

}  // namespace

nb::object lsb_chisquare(nb::handle, nb::handle pil_img) {
  nb::list signals;
  // The fallback is another reference to the same host list, not a copy, so signals appended
  // before an error are still returned.
  return guarded("LSB chi-square failed: %s", signals, [&] {
    nb::object image = nb::borrow(pil_img);
    std::string mode = known_mode(image, {"RGB", "RGBA", "L", "LA"});
    // Any other mode, such as "P" or "CMYK", is converted. `mode` has to change along with the
    // image, because it sets the sample stride and names the bands below.
    if (mode.empty()) {
      image = image.attr("convert")("RGB");
      mode = "RGB";
    }
    const ImageSamples samples(image, mode.size());
    // Pixels equal samples per band here, so 31 x 32 (992) is too small and 40 x 25 (1000) is
    // tested.
    if (samples.size().pixels() < 1000) return signals;
    const std::vector<Histogram> histograms =
        pixel_work(samples.bytes().size(), [&] { return band_histograms(samples.bytes(), mode.size()); });
    const Threshold block = threshold("_P_BLOCK");
    const Threshold challenge = threshold("_P_CHALLENGE");
    for (size_t band = 0; band < mode.size(); ++band) {
      const std::optional<Finding> finding = lsb_band_finding(histograms[band], block, challenge);
      // The band's letter labels the signal, so an RGBA image can yield up to four, from "R" to
      // "A".
      if (finding) signals.append(signal_of("lsb_chisquare", std::string(1, mode[band]).c_str(), finding));
    }
    return signals;
  });
}

nb::object extract_lsb_bytes(nb::handle, nb::handle pil_img) {
  // The fallback is spelled as `nb::object` because its type fixes the result type that the body's
  // returns must convert to.
  return guarded("LSB extraction failed: %s", nb::object(nb::none()), [&] {
    const ImageSamples samples(rgb_image(pil_img), 3);
    // The division drops samples that do not fill a byte: 10 x 10 RGB has 300 samples, giving 37
    // bytes and leaving the last 4 samples out.
    const size_t n_bytes = samples.bytes().size() / 8;
    if (n_bytes < 4) return nb::object(nb::none());
    // The bytes object starts uninitialised and is filled in place, which is allowed only while
    // nothing else holds a reference to it.
    nb::object payload = steal_or_raise(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n_bytes)));
    uint8_t* out = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(payload.ptr()));
    pixel_work(samples.bytes().size(), [&] { pack_low_bits(samples.bytes(), {out, n_bytes}); });
    return payload;
  });
}

nb::object alpha_channel_audit(nb::handle, nb::handle pil_img) {
  return guarded("Alpha audit failed: %s", nb::object(nb::none()), [&] {
    const std::string mode = known_mode(pil_img, {"RGBA", "LA"});
    // The image is never converted here: without an alpha band of its own there is nothing to
    // measure.
    if (mode.empty()) return nb::object(nb::none());
    const ImageSamples samples(pil_img, mode.size());
    const size_t samples_count = samples.size().pixels();
    if (samples_count < 100) return nb::object(nb::none());
    // Alpha is the last band in both modes, at index 3 of 4 for RGBA and 1 of 2 for LA.
    const size_t intermediate = pixel_work(
        samples.bytes().size(), [&] { return count_intermediate(samples.bytes(), mode.size(), mode.size() - 1); });
    const double ratio_threshold = module_globals().number("_ALPHA_NONTRIVIAL_RATIO").value;
    return signal_of("alpha_channel", "A", alpha_finding(intermediate, samples_count, ratio_threshold));
  });
}

nb::object palette_scan(nb::handle, nb::handle pil_img) {
  return guarded("Palette scan failed: %s", nb::object(nb::none()), [&] {
    nb::object palette = pil_img.attr("getpalette")();
    // An image without a palette gives None; an empty palette is treated the same way.
    if (palette.is_none() || !truthy(palette)) return nb::object(nb::none());
    std::vector<int> components;
    for (nb::handle value : palette) {
      const long long component = as_integer(value, "palette entry");
      // Values must fit a signed 16-bit integer. One that does not raises, and `guarded` then logs
      // it and answers None for the whole palette.
      if (component < -32768 || component > 32767) {
        raise_error(PyExc_OverflowError, "palette value out of bounds for int16");
      }
      components.push_back(static_cast<int>(component));
    }
    // The palette is a flat run of three components per entry, so 768 values make 256 entries.
    if (components.size() % 3 != 0) {
      raise_error(PyExc_ValueError, "cannot reshape array of size %zu into shape (3)", components.size());
    }
    const size_t entries = components.size() / 3;
    if (entries < 16) return nb::object(nb::none());
    const size_t near = pixel_work(components.size(), [&] { return near_duplicate_neighbours(components); });
    return signal_of("palette", "palette", palette_finding(near, entries));
  });
}

nb::object image_in_image(nb::handle, nb::handle pil_img) {
  return guarded("Image-in-image failed: %s", nb::object(nb::none()), [&] {
    const Size size = image_size(pil_img);
    if (size.width < 64 || size.height < 64) return nb::object(nb::none());
    nb::object lanczos = module_globals().get("PILImage").attr("LANCZOS");
    nb::object gray = pil_img.attr("convert")("L");
    // `full_plane` and `plogp` are declared before the pending measurement, which is handed their
    // data. They are therefore destroyed after it, even when a resize raises.
    const ImageSamples full_plane(gray, 1);
    const std::vector<double> plogp = plane_plogp_table();
    // Measured while Pillow resamples: the two overlap on a second core.
    PendingBlockEntropy full_measure(full_plane.bytes().data(), full_plane.size().height,
                                     full_plane.size().width, plogp);
    // A quarter of each side, but at least 32: 100 x 400 shrinks to 32 x 100, because 100 / 4 = 25
    // is below the floor.
    nb::object reduced = gray.attr("resize")(
        nb::make_tuple(std::max<size_t>(size.width / 4, 32), std::max<size_t>(size.height / 4, 32)), lanczos);
    // Scaled back to the original size so that both planes are cut into the same grid of blocks
    // and their entropies can be compared.
    nb::object restored = reduced.attr("resize")(nb::make_tuple(size.width, size.height), lanczos);

    const ImageSamples thumb_plane(restored, 1);
    const double thumb_entropy =
        plane_block_entropy(thumb_plane.bytes().data(), thumb_plane.size().height, thumb_plane.size().width, plogp);
    // Collected only after the second plane is measured; asking earlier would give up the overlap.
    const double full_entropy = full_measure.get();
    const Threshold entropy_threshold = threshold("_ENTROPY_DIFF_THRESHOLD");
    return signal_of("image_in_image", "luminance",
                     image_in_image_finding(full_entropy, thumb_entropy, entropy_threshold));
  });
}

nb::object dct_chisquare(nb::handle, nb::handle pil_img) {
  nb::list signals;
  return guarded("DCT chi-square failed: %s", signals, [&] {
    const ImageSamples plane(pil_img.attr("convert")("YCbCr").attr("getchannel")(0), 1);
    const Size size = plane.size();
    if (size.height < 8 || size.width < 8) return signals;
    // Only whole blocks count, so a plane 20 wide and 17 high gives 2 * 2 = 4 and its right and
    // bottom edges are ignored.
    const size_t blocks = (size.height / 8) * (size.width / 8);
    // Each block has 64 coefficients, of which the DC term is left out. Three blocks give 189 and
    // stop below; four give 252 and go on.
    const size_t ac_count = blocks * 63;
    if (ac_count < 200) return signals;

    nb::object np = module_globals().get("np");
    // Axis 0 numbers the blocks and axes 1 and 2 hold their samples, which is why the transform
    // runs over axes (1, 2). The array is uninitialised until `gather_blocks` fills it.
    nb::object gathered = np.attr("empty")(nb::make_tuple(blocks, 8, 8), "float64");
    {
      // The scope ends the writable view before the array is handed to the transform.
      HostBuffer out(gathered, true);
      // The size must be confirmed first, as the kernel writes `blocks * 64` doubles through a raw
      // pointer.
      if (out.size() != blocks * 64 * sizeof(double)) {
        raise_error(PyExc_ValueError, "the block array does not hold 64 numbers a block");
      }
      pixel_work(plane.bytes().size(), [&] {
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
    // Forces row-major float64 whatever layout or type the transform returned, since the bytes are
    // read as plain doubles below.
    HostBuffer coefficients(np.attr("ascontiguousarray")(transformed, "float64"));
    if (coefficients.size() != blocks * 64 * sizeof(double)) {
      raise_error(PyExc_ValueError, "the transform did not return one 8 x 8 block per block");
    }
    const CoefficientCounts counts = pixel_work(blocks * 64, [&] {
      return ac_coefficient_counts({reinterpret_cast<const double*>(coefficients.data()), blocks * 64});
    });
    const std::optional<double> p = dct_p_value(counts);
    // Without a p-value there is nothing to score, so the list goes back empty.
    if (!p) return signals;
    const Threshold block = threshold("_P_BLOCK");
    const Threshold challenge = threshold("_P_CHALLENGE");
    const std::optional<Finding> finding = dct_finding(*p, ac_count, block, challenge);
    if (finding) signals.append(signal_of("dct_chisquare", "Y", finding));
    return signals;
  });
}

}  // namespace vq::pixel
