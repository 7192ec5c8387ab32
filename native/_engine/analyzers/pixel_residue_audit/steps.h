// The steps of PixelResidueAudit that callers may replace, one row each:
// the method's name and the C++ function the class binds under it
// (common/replaceable_methods.h). The binding binds every row, the class's
// replaceable methods are noted from them, and the pipeline calls each step
// through its row: in C++ while the instance's steps are as built, through
// the instance once any of them was replaced.
#pragma once

#include <nanobind/nanobind.h>

#include "_engine/analyzers/pixel_residue_audit/aggregate.h"
#include "_engine/analyzers/pixel_residue_audit/audit.h"
#include "_engine/analyzers/pixel_residue_audit/pixel_tests.h"
#include "common/replaceable_methods.h"

namespace vq::pixel {

using PipelineStep = ReplaceableStep<nb::object(nb::handle)>;

inline constexpr PipelineStep kAnalyzeImage{"_analyze_image", analyze_image};
inline constexpr PipelineStep kDetectAppendedData{"_detect_appended_data", detect_appended_data};
inline constexpr PipelineStep kAggregate{"_aggregate", aggregate};

// The tests on the decoded image, each taking it as `pil_img`.
inline constexpr PipelineStep kLsbChisquare{"_lsb_chisquare", lsb_chisquare};
inline constexpr PipelineStep kExtractLsbBytes{"_extract_lsb_bytes", extract_lsb_bytes};
inline constexpr PipelineStep kAlphaChannelAudit{"_alpha_channel_audit", alpha_channel_audit};
inline constexpr PipelineStep kPaletteScan{"_palette_scan", palette_scan};
inline constexpr PipelineStep kImageInImage{"_image_in_image", image_in_image};
inline constexpr PipelineStep kDctChisquare{"_dct_chisquare", dct_chisquare};
inline constexpr PipelineStep kPixelTests[] = {kLsbChisquare,  kExtractLsbBytes, kAlphaChannelAudit,
                                               kPaletteScan,   kImageInImage,    kDctChisquare};

}  // namespace vq::pixel
