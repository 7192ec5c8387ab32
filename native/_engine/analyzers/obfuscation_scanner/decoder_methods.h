// The host's part in the decoders' helper methods, which take any text: the
// hex notations' readings of what is not plain pairs, and the escape
// decoder's first step, the host's backslash-escape codec. The detectors'
// own candidates need neither (detector_hex.h, detector_unicode_escapes.h).
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "_engine/analyzers/obfuscation_scanner/detector_hex.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace nb = nanobind;

// bytes.fromhex and int(piece, 16) of the host.
const OddHexReaders& host_hex_readers();

// What `candidate` decodes to by the first of three decoders whose result
// differs from it (the host's backslash-escape codec over its UTF-8,
// numeric character references, "\u"/"\U" substitution); nullopt when none
// does.
std::optional<Text> try_unicode_decode(nb::handle candidate);

}  // namespace vq::obfuscation
