// Office Open XML documents are zip archives of XML parts. The archive is
// guarded on its central directory before any member is inflated, and the
// guard trusts the declared sizes, so each member is then inflated only up to
// its declared size: the host zip reader's read-to-end asks the decompressor
// for up to 2 GiB at once, which a member that lies about its size would
// fill. Reading exactly the declared size still ends with the CRC check, so
// a member that holds other bytes than it declares fails and is skipped.
// Parts are parsed by defusedxml, which refuses entity declarations and
// external references.
#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"

#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"
#include "common/text.h"

namespace vq::harvest {

namespace {

bool ends_with(nb::handle text, nb::handle suffix) {
  Py_ssize_t answer = PyUnicode_Tailmatch(text.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, +1);
  if (answer < 0) throw nb::python_error();
  return answer == 1;
}

// Office packages may only store or deflate their parts. Other methods are
// refused because their decompressors cannot be bounded: a few kilobytes of
// bzip2 input can inflate to gigabytes in one step.
bool has_package_compression(nb::handle zip_module, nb::handle entry) {
  nb::object method = entry.attr("compress_type");
  return method.equal(zip_module.attr("ZIP_STORED")) || method.equal(zip_module.attr("ZIP_DEFLATED"));
}

// Interrupts and exit requests are not a damaged member and keep propagating.
nb::object none_on_exception(nb::python_error&) { return nb::none(); }

// The member's bytes, exactly its declared size.
nb::object read_declared_size(nb::handle zip_module, nb::handle zip_file, nb::handle name) {
  nb::object entry = zip_file.attr("getinfo")(name);
  if (!has_package_compression(zip_module, entry)) return nb::none();
  nb::object member = zip_file.attr("open")(name);
  nb::object bytes;
  try {
    bytes = member.attr("read")(entry.attr("file_size"));
  } catch (...) {
    member.attr("close")();
    throw;
  }
  member.attr("close")();
  return bytes;
}

// The member's bytes, or None when it cannot be read (damaged, encrypted,
// checksum or size mismatch, compression the format does not allow).
nb::object read_member(nb::handle zip_module, nb::handle zip_file, nb::handle name) {
  return on_exception([&] { return read_declared_size(zip_module, zip_file, name); }, none_on_exception);
}

// The parsed root element, or None when the part does not parse or uses a
// construct that the hardened parser refuses.
nb::object parse_member(nb::handle fromstring, nb::handle bytes) {
  return on_exception([&] { return nb::object(fromstring(bytes)); }, none_on_exception);
}

struct TextGatherer {
  nb::list pieces;
  Py_ssize_t gathered = 0;
  nb::object text_suffix;
  nb::object para_suffix;
  nb::str line_feed{"\n"};
  bool mark_paras;

  void append(nb::handle piece) {
    pieces.append(piece);
    gathered += nb::len(piece);
  }

  // Document order, the root first and each element before its children.
  // Text after an element's end tag (its tail) is not part of the document's
  // visible runs and is left out.
  void walk(nb::handle root) {
    for (nb::handle element : root.attr("iter")()) {
      nb::object tag = element.attr("tag");
      // Comments and processing instructions carry a non-text tag.
      if (!PyUnicode_Check(tag.ptr())) tag = nb::str("");
      if (ends_with(tag, text_suffix)) {
        nb::object text = element.attr("text");
        if (truthy(text)) {
          append(text);
          continue;
        }
      }
      if (mark_paras && ends_with(tag, para_suffix)) append(line_feed);
    }
  }
};

HostCache part_rules[3];

// The part rule of each format as a host callable, made once: the generic
// walker takes any callable, so callers may pass rules of their own.
nb::handle part_rule(OfficeFormat format) {
  return part_rules[static_cast<int>(format)].get([format] {
    return nb::cpp_function([format](nb::handle name) { return is_text_part(format, to_text(name)); },
                            nb::name("_pred"));
  });
}

}  // namespace

void guard_zip(nb::handle zip_file) {
  nb::object entries = zip_file.attr("infolist")();
  nb::object entry_count = nb::int_(nb::len(entries));
  nb::object entry_cap = module_globals().get("MAX_ZIP_ENTRIES");
  if (entry_count > entry_cap) {
    raise_extraction_error(nb::str("OOXML has {} zip entries (cap {})").format(entry_count, entry_cap));
  }
  // Host integers: 4000 declared 64-bit sizes can overflow any fixed width.
  nb::object declared_total = nb::int_(0);
  for (nb::handle entry : entries) declared_total = declared_total + entry.attr("file_size");
  nb::object size_cap = module_globals().get("MAX_ZIP_UNCOMPRESSED");
  if (declared_total > size_cap) {
    raise_extraction_error(
        nb::str("OOXML uncompressed size {} bytes exceeds cap {} (possible zip bomb)").format(declared_total, size_cap));
  }
}

nb::object extract_ooxml(nb::handle path, nb::handle part_predicate, bool mark_paras) {
  nb::object fromstring = host_attr("defusedxml.ElementTree", "fromstring");
  nb::object zip_module = host_module("zipfile");
  nb::object zip_file = zip_module.attr("ZipFile")(path, "r");

  TextGatherer gatherer;
  gatherer.text_suffix = module_globals().get("_TEXT_TAG_SUFFIX");
  gatherer.para_suffix = module_globals().get("_PARA_TAG_SUFFIX");
  gatherer.mark_paras = mark_paras;
  try {
    guard_zip(zip_file);
    const Py_ssize_t stop = nb::cast<Py_ssize_t>(read_ahead_chars());
    for (nb::handle name : zip_file.attr("namelist")()) {
      if (!truthy(part_predicate(name))) continue;
      nb::object bytes = read_member(zip_module, zip_file, name);
      if (bytes.is_none()) continue;
      nb::object root = parse_member(fromstring, bytes);
      if (root.is_none()) continue;
      gatherer.walk(root);
      gatherer.append(gatherer.line_feed);
      // The member that crossed the bound stays whole.
      if (gatherer.gathered > stop) break;
    }
  } catch (...) {
    zip_file.attr("close")();
    throw;
  }
  zip_file.attr("close")();
  return nb::str("").attr("join")(gatherer.pieces);
}

nb::object extract_office(OfficeFormat format, nb::handle path) {
  // Paragraph marks only make sense for word processing; slides and sheets
  // run their pieces together and separate only parts.
  return extract_ooxml(path, part_rule(format), format == OfficeFormat::kDocx);
}

}  // namespace vq::harvest
