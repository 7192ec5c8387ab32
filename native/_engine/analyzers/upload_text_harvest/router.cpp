#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"

#include "common/host_ops.h"
#include "common/imports.h"

namespace vq::harvest {

namespace {

using namespace nb::literals;

// The refusals run before any digest, disk write or process start.
nb::object refuse_or_extension(nb::handle data, nb::handle filename) {
  if (!truthy(data)) raise_extraction_error(nb::str("empty document"));

  nb::object length = nb::int_(nb::len(data));
  nb::object cap = module_globals().get("MAX_FILE_BYTES");
  if (length > cap) raise_extraction_error(nb::str("file is {} bytes (cap {})").format(length, cap));

  nb::object name = truthy(filename) ? nb::borrow(filename) : nb::str("");
  nb::object ext = lowered_extension(name);
  if (!contains(module_globals().get("_EXTRACTORS"), ext)) {
    nb::object shown = truthy(ext) ? ext : nb::str("?");
    raise_extraction_error(nb::str("unsupported type {} (supported: {})").format(shown, supported_list()));
  }
  return ext;
}

void write_all(nb::handle descriptor, nb::handle data) {
  nb::object os = host_module("os");
  nb::object file;
  try {
    file = os.attr("fdopen")(descriptor, "wb");
  } catch (...) {
    os.attr("close")(descriptor);
    throw;
  }
  try {
    file.attr("write")(data);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
}

// A removal that fails (already gone, no permission) must not replace the
// result or the extraction's own error.
void remove_quietly(nb::handle path) {
  try {
    host_attr("os", "unlink")(path);
  } catch (nb::python_error& error) {
    if (!error.matches(PyExc_OSError)) throw;
  }
}

}  // namespace

nb::object router_extract(nb::handle self, nb::handle data, nb::handle filename) {
  nb::object ext = refuse_or_extension(data, filename);
  // hashlib takes every bytes-like object and refuses text with the host's
  // own TypeError, before anything touches the disk.
  nb::object digest = host_attr("hashlib", "sha256")(data).attr("hexdigest")();

  // Only the extension reaches the file system: the caller's file name never
  // does. mkstemp creates the file exclusively, readable by its owner only.
  nb::object made = host_attr("tempfile", "mkstemp")("prefix"_a = "vtdoc_", "suffix"_a = ext);
  nb::object descriptor = made[nb::int_(0)];
  nb::object path = made[nb::int_(1)];

  nb::object text;
  try {
    write_all(descriptor, data);
    text = self.attr("_run_subprocess")(path);
  } catch (...) {
    remove_quietly(path);
    throw;
  }
  remove_quietly(path);

  if (!truthy(text)) text = nb::str("");
  text = first_chars(text, module_globals().get("MAX_TEXT_CHARS"));

  nb::object origin_hint = nb::str("document:{}:{}").format(ext, digest[nb::slice(0, 8, 1)]);
  return module_globals().get("ExtractedDoc")(filename, ext, text, nb::len(text), digest, origin_hint);
}

}  // namespace vq::harvest
