#include "_engine/analyzers/pixel_residue_audit/pixel_tests.h"

namespace vq::pixel {

nb::list lsb_chisquare(nb::handle) { return nb::list(); }
nb::object extract_lsb_bytes(nb::handle) { return nb::none(); }
nb::object alpha_channel_audit(nb::handle) { return nb::none(); }
nb::object palette_scan(nb::handle) { return nb::none(); }
nb::object image_in_image(nb::handle) { return nb::none(); }
nb::list dct_chisquare(nb::handle) { return nb::list(); }

}  // namespace vq::pixel
