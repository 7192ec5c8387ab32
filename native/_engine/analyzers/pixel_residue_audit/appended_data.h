// Bytes that follow the end of an encoded image: the polyglot archive or
// the plain payload riding in the file's tail, which no pixel test sees.
//
// The end of the image is found by walking the format from its start: a
// PNG's chunk chain up to its first IEND chunk and CRC, a GIF's header,
// colour tables, extension and image blocks up to its trailer byte, a
// JPEG's marker segments and entropy-coded data up to the end-of-image
// marker of the first frame. Searching backwards for the last end marker
// instead would let any trailer that carries such a marker (a second PNG,
// a 3B byte near the end of a GIF tail) hide itself. Only when the walk
// cannot follow the file (a truncated or corrupt image) does the last
// occurrence of the marker stand in.
//
// Pure C++ over the file bytes; cost linear in the file size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vq::pixel {

// The formats whose end this test knows.
enum class ImageFormat { kPng, kJpeg, kGif };
inline constexpr ImageFormat kImageFormats[] = {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kGif};

// The MIME type that declares a format: "image/png", "image/jpeg", "image/gif".
const char* mime_type(ImageFormat format);

// Offset just past the first image, by walking the format; none when the
// walk cannot follow the bytes.
std::optional<size_t> walked_end(ImageFormat format, std::string_view data);

// Offset just past the last end marker in the bytes (IEND + 4-byte CRC,
// FF D9, 3B); none when there is no marker. May lie beyond the data.
std::optional<size_t> last_marker_end(ImageFormat format, std::string_view data);

// The end of the image: the walk, else the last marker.
std::optional<size_t> image_end(ImageFormat format, std::string_view data);

// Label of the first row of the trailer signature table whose magic lies
// wholly within the first 64 bytes of `trailer`; nullptr when none does.
const char* trailer_label(std::string_view trailer);

// The 15 (magic, label) rows, in search order.
struct TrailerMagic {
  std::string_view magic;
  const char* label;
};
extern const TrailerMagic kTrailerMagics[15];

}  // namespace vq::pixel
