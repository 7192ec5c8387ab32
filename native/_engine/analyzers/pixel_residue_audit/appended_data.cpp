#include "_engine/analyzers/pixel_residue_audit/appended_data.h"

#include <cstdint>

namespace vq::pixel {

using namespace std::string_view_literals;

const TrailerMagic kTrailerMagics[15] = {
    {"PK\x03\x04"sv, "ZIP"},
    {"PK\x05\x06"sv, "ZIP"},
    {"PK\x07\x08"sv, "ZIP"},
    {"Rar!\x1a\x07"sv, "RAR"},
    {"7z\xbc\xaf\x27\x1c"sv, "7z"},
    {"\x1f\x8b"sv, "GZIP"},
    {"%PDF"sv, "PDF"},
    {"MZ"sv, "PE/EXE"},
    {"\x7f" "ELF"sv, "ELF"},
    {"\x89PNG"sv, "PNG"},
    {"\xff\xd8\xff"sv, "JPEG"},
    {"GIF8"sv, "GIF"},
    {"<?xml"sv, "XML"},
    {"<script"sv, "HTML/JS"},
    {"#!/"sv, "script"},
};

namespace {

uint8_t byte_at(std::string_view data, size_t at) { return static_cast<uint8_t>(data[at]); }

uint32_t big_endian32(std::string_view data, size_t at) {
  return (uint32_t{byte_at(data, at)} << 24) | (uint32_t{byte_at(data, at + 1)} << 16) |
         (uint32_t{byte_at(data, at + 2)} << 8) | uint32_t{byte_at(data, at + 3)};
}

// Signature, then chunks of length, type, data and CRC, up to IEND.
std::optional<size_t> png_end(std::string_view data) {
  if (!data.starts_with("\x89PNG\r\n\x1a\n"sv)) return std::nullopt;
  size_t at = 8;
  while (data.size() - at >= 12) {
    const size_t length = big_endian32(data, at);
    if (length > data.size() - at - 12) return std::nullopt;
    const size_t next = at + 12 + length;
    if (data.substr(at + 4, 4) == "IEND"sv) return next;
    at = next;
  }
  return std::nullopt;
}

// Data sub-blocks (a size byte, then that many bytes) up to the empty one;
// the offset after it, or none when the data ends first.
std::optional<size_t> skip_sub_blocks(std::string_view data, size_t at) {
  while (at < data.size()) {
    const size_t size = byte_at(data, at);
    ++at;
    if (size == 0) return at;
    if (size > data.size() - at) return std::nullopt;
    at += size;
  }
  return std::nullopt;
}

size_t colour_table_bytes(uint8_t packed) {
  return (packed & 0x80) != 0 ? 3u * (2u << (packed & 0x07)) : 0u;
}

// Header and screen descriptor, global colour table, then extension
// (21 label sub-blocks) and image blocks (2C descriptor, local colour
// table, LZW code size, sub-blocks) up to the trailer byte 3B.
std::optional<size_t> gif_end(std::string_view data) {
  if (!data.starts_with("GIF87a"sv) && !data.starts_with("GIF89a"sv)) return std::nullopt;
  if (data.size() < 13) return std::nullopt;
  size_t at = 13 + colour_table_bytes(byte_at(data, 10));
  while (at < data.size()) {
    const uint8_t introducer = byte_at(data, at);
    if (introducer == 0x3B) return at + 1;
    std::optional<size_t> next;
    if (introducer == 0x21) {
      if (data.size() - at < 2) return std::nullopt;
      next = skip_sub_blocks(data, at + 2);
    } else if (introducer == 0x2C) {
      if (data.size() - at < 10) return std::nullopt;
      const size_t table = colour_table_bytes(byte_at(data, at + 9));
      const size_t code_size_at = at + 10 + table;
      if (code_size_at >= data.size()) return std::nullopt;
      next = skip_sub_blocks(data, code_size_at + 1);
    } else {
      return std::nullopt;
    }
    if (!next) return std::nullopt;
    at = *next;
  }
  return std::nullopt;
}

bool is_restart(uint8_t marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Entropy-coded data runs until an FF that starts a marker: FF 00 is a
// stuffed data byte, FF D0..D7 a restart, and FF FF fill before a marker.
// The offset of that marker's FF, or none when the data ends first.
std::optional<size_t> skip_entropy_coded(std::string_view data, size_t at) {
  while (true) {
    at = data.find('\xff', at);  // a memchr: most of a scan holds no FF
    if (at == std::string_view::npos || at + 1 >= data.size()) return std::nullopt;
    const uint8_t next = byte_at(data, at + 1);
    if (next != 0x00 && !is_restart(next) && next != 0xFF) return at;
    ++at;
  }
}

// SOI, then marker segments (length-prefixed, or bare for SOI, RSTn and
// TEM), each scan followed by its entropy-coded data, up to FF D9.
std::optional<size_t> jpeg_end(std::string_view data) {
  if (!data.starts_with("\xff\xd8"sv)) return std::nullopt;
  size_t at = 2;
  while (at < data.size()) {
    if (byte_at(data, at) != 0xFF) return std::nullopt;
    while (at + 1 < data.size() && byte_at(data, at + 1) == 0xFF) ++at;  // fill bytes
    if (at + 1 >= data.size()) return std::nullopt;
    const uint8_t marker = byte_at(data, at + 1);
    if (marker == 0xD9) return at + 2;
    if (marker == 0xD8 || marker == 0x01 || is_restart(marker)) {
      at += 2;
      continue;
    }
    if (data.size() - at < 4) return std::nullopt;
    const size_t length = (size_t{byte_at(data, at + 2)} << 8) | byte_at(data, at + 3);
    if (length < 2 || length > data.size() - at - 2) return std::nullopt;
    at += 2 + length;
    if (marker == 0xDA) {
      const std::optional<size_t> next = skip_entropy_coded(data, at);
      if (!next) return std::nullopt;
      at = *next;
    }
  }
  return std::nullopt;
}

}  // namespace

const char* mime_type(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "image/png";
    case ImageFormat::kJpeg:
      return "image/jpeg";
    case ImageFormat::kGif:
      return "image/gif";
  }
  return "";
}

std::optional<size_t> walked_end(ImageFormat format, std::string_view data) {
  switch (format) {
    case ImageFormat::kPng:
      return png_end(data);
    case ImageFormat::kJpeg:
      return jpeg_end(data);
    case ImageFormat::kGif:
      return gif_end(data);
  }
  return std::nullopt;
}

std::optional<size_t> last_marker_end(ImageFormat format, std::string_view data) {
  struct Marker {
    std::string_view bytes;
    size_t end_offset;
  };
  const Marker marker = format == ImageFormat::kPng    ? Marker{"IEND"sv, 8}
                        : format == ImageFormat::kJpeg ? Marker{"\xff\xd9"sv, 2}
                                                       : Marker{";"sv, 1};
  const size_t at = data.rfind(marker.bytes);
  if (at == std::string_view::npos) return std::nullopt;
  return at + marker.end_offset;
}

std::optional<size_t> image_end(ImageFormat format, std::string_view data) {
  if (std::optional<size_t> end = walked_end(format, data)) return end;
  return last_marker_end(format, data);
}

const char* trailer_label(std::string_view trailer) {
  const std::string_view window = trailer.substr(0, 64);
  for (const TrailerMagic& row : kTrailerMagics) {
    if (window.find(row.magic) != std::string_view::npos) return row.label;
  }
  return nullptr;
}

}  // namespace vq::pixel
