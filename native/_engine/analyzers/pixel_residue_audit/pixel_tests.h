// The pixel tests of the pipeline, each on a decoded Pillow image. Pillow
// converts and resamples; the counting runs in C++ (pixel_kernels.h) over
// the bytes it hands out, with the interpreter lock released for a large
// image, and what the counts mean is decided in C++ too (findings.h).
//
// Each test guards itself: an error of type Exception writes one debug
// line naming the test and returns what the test had found before it.
//
//   _lsb_chisquare     per 8-bit band (RGB, RGBA, L, LA; other modes as
//                      RGB): pairs (2k, 2k+1) against their means. Low-bit
//                      embedding evens the pairs out, so a p-value above
//                      1 - 0.01 scores 1.0 and above 1 - 0.05 from 0.5 to
//                      0.9. Bands under 1000 samples are skipped.
//   _extract_lsb_bytes the low bits of R, G, B pixel by pixel, packed first
//                      bit high; None below 4 bytes.
//   _alpha_channel_audit  RGBA/LA: share of alpha strictly between 0 and
//                      255 above 0.3 (100 samples at least).
//   _palette_scan      share of neighbouring palette entries at most 2
//                      apart in every component, above 0.25 (16 entries
//                      at least).
//   _image_in_image    8 x 8 block entropy of the luminance against a
//                      Lanczos quarter-size round trip, more than 1.5 bits
//                      apart (64 px a side at least).
//   _dct_chisquare     the AC coefficients of the orthonormal DCT-II of
//                      all 8 x 8 luminance blocks, all blocks in one call
//                      of SciPy's dctn; pairs (2k-1, 2k) from -15 to 14
//                      scored as the low-bit test.
//
// Each takes the instance first, as the bound method does, and reads
// nothing of it.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::pixel {

namespace nb = nanobind;

nb::object lsb_chisquare(nb::handle self, nb::handle pil_img);
nb::object extract_lsb_bytes(nb::handle self, nb::handle pil_img);
nb::object alpha_channel_audit(nb::handle self, nb::handle pil_img);
nb::object palette_scan(nb::handle self, nb::handle pil_img);
nb::object image_in_image(nb::handle self, nb::handle pil_img);
nb::object dct_chisquare(nb::handle self, nb::handle pil_img);

}  // namespace vq::pixel
