// The pixel tests of the pipeline, each on a decoded Pillow image and each
// guarding itself: an error of type Exception writes one debug line and
// returns what the test had found before it.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::pixel {

namespace nb = nanobind;

nb::list lsb_chisquare(nb::handle pil_img);
nb::object extract_lsb_bytes(nb::handle pil_img);
nb::object alpha_channel_audit(nb::handle pil_img);
nb::object palette_scan(nb::handle pil_img);
nb::object image_in_image(nb::handle pil_img);
nb::list dct_chisquare(nb::handle pil_img);

}  // namespace vq::pixel
