// The URL rules (url_check.h) on a host str: the host's urlparse splits it,
// and the host answers what the rules ask of it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "_engine/analyzers/dom_payload_inspector/url_check.h"

namespace vq::dom {

namespace nb = nanobind;

// Binds `_DANGEROUS_SCHEMES`, `_SUSPICIOUS_TLDS`, `_LOOKALIKE_TARGET_BRANDS`
// and `_HOMOGLYPH_MAP` in `module` and readies the host functions the rules
// use. Call once, at load.
void define_url_rules(nb::module_& module);

// The answer of the first rule that answers for `url`, or none; a `url` that
// is not a str, or that urlparse rejects, is not judged.
std::optional<UrlFinding> judge_url(nb::handle url);

}  // namespace vq::dom
