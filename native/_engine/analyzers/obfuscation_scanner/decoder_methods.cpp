/*
 * Runs host conversions for the decoder helpers and turns their failures into nullopt. The hex
 * readers call host functions kept in caches and are handed out together as one table, while the
 * escape path calls the C API directly. Everything here creates or calls host objects, so the
 * interpreter lock must be held.
 */
#include "_engine/analyzers/obfuscation_scanner/decoder_methods.h"

#include <string>

#include "_engine/analyzers/obfuscation_scanner/detector_unicode_escapes.h"
#include "common/host_cache.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"

namespace vq::obfuscation {

namespace {

HostCache bytes_fromhex_cache;
HostCache host_int_cache;

nb::handle bytes_fromhex() {
  return bytes_fromhex_cache.get([] { return builtin("bytes").attr("fromhex"); });
}

nb::handle host_int() {
  return host_int_cache.get([] { return builtin("int"); });
}

std::optional<std::string> from_hex(TextView digits) {
  return on_exception(
      [&]() -> std::optional<std::string> {
        nb::bytes raw = nb::borrow<nb::bytes>(bytes_fromhex()(from_text(digits)));
        // The size is passed along because the bytes may contain zeros, at which a C string would
        // end.
        return std::string(raw.c_str(), raw.size());
      },
      [](nb::python_error&) { return std::nullopt; });
}

// Nullopt also where the value is no byte.
std::optional<char> piece_byte(TextView piece) {
  return on_exception(
      [&]() -> std::optional<char> {
        nb::int_ value = nb::borrow<nb::int_>(host_int()(from_text(piece), 16));
        int overflow = 0;
        // The host integer has no upper limit, so a value too large for long long is reported
        // through the flag instead of an exception. "ff" gives 255 and is kept; "100" gives 256
        // and "-1" gives -1, and both are refused.
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || number < 0 || number > 255) return std::nullopt;
        return static_cast<char>(number);
      },
      [](nb::python_error&) { return std::nullopt; });
}

constexpr OddHexReaders kHostHexReaders{from_hex, piece_byte};

// The codec over the candidate's UTF-8 bytes; nullopt where either step fails.
std::optional<Text> escape_codec(nb::handle candidate) {
  PyObject* bytes = PyUnicode_AsUTF8String(candidate.ptr());
  if (bytes == nullptr) {
    // A lone surrogate cannot be encoded, for example. The pending host error must be cleared, or
    // it would surface in a later, unrelated call.
    PyErr_Clear();
    return std::nullopt;
  }
  // Takes over the new reference, so the buffer outlives the decoding below and is released on
  // each return path.
  nb::object owned = nb::steal(bytes);
  PyObject* decoded = PyUnicode_DecodeUnicodeEscape(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), nullptr);
  if (decoded == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return to_text(nb::steal(decoded));
}

}  // namespace

const OddHexReaders& host_hex_readers() { return kHostHexReaders; }

std::optional<Text> try_unicode_decode(nb::handle candidate) {
  const Text original = to_text(candidate);
  // Plain ASCII without a backslash comes back unchanged from the codec, so it moves on to the
  // other two decoders.
  if (std::optional<Text> decoded = escape_codec(candidate); decoded && *decoded != original) {
    return decoded;
  }
  return decode_references_or_escapes(original);
}

}  // namespace vq::obfuscation
