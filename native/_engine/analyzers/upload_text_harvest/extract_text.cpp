#include "_engine/analyzers/upload_text_harvest/upload_text_harvest.h"

#include "common/host_ops.h"
#include "common/imports.h"

namespace vq::harvest {

namespace {

using namespace nb::literals;

// Reads at most `max_chars` characters as UTF-8, undecodable bytes replaced
// and line ends made "\n", as the host's text files do.
nb::object read_text_prefix(nb::handle path, nb::handle max_chars) {
  nb::object file = builtin("open")(path, "r", "encoding"_a = "utf-8", "errors"_a = "replace");
  nb::object text;
  try {
    text = file.attr("read")(max_chars);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return text;
}

// Waits for the extractor's outcome for at most EXTRACT_TIMEOUT_S seconds.
// future.exception() distinguishes the wait's own time-out from a
// TimeoutError the extractor raised (the two are one class on the host).
bool finished_within_budget(nb::handle future) {
  try {
    future.attr("exception")("timeout"_a = module_globals().get("EXTRACT_TIMEOUT_S"));
  } catch (nb::python_error& error) {
    if (!error.matches(module_globals().get("_FuturesTimeout"))) throw;
    return false;
  }
  return true;
}

// Runs `extractor(path)` on its own worker. After a time-out the worker
// cannot be interrupted: it is abandoned and its outcome dropped. The pool is
// only joined after a finished extraction, so an interrupted wait (or an
// expired budget) never blocks on the worker.
nb::object run_with_budget(nb::handle extractor, nb::handle path) {
  nb::object pool = host_attr("concurrent.futures", "ThreadPoolExecutor")("max_workers"_a = 1);
  bool in_time = false;
  nb::object text;
  try {
    nb::object future = pool.attr("submit")(extractor, path);
    in_time = finished_within_budget(future);
    if (in_time) text = future.attr("result")();
  } catch (...) {
    pool.attr("shutdown")("wait"_a = false);
    throw;
  }
  if (!in_time) {
    pool.attr("shutdown")("wait"_a = false);
    raise_extraction_error(nb::str("extraction exceeded {}s budget").format(module_globals().get("EXTRACT_TIMEOUT_S")));
  }
  pool.attr("shutdown")("wait"_a = true);
  return text;
}

}  // namespace

nb::object extract_text(nb::handle path) {
  nb::object ext = lowered_extension(path);
  nb::object table = module_globals().get("_EXTRACTORS");
  if (!contains(table, ext)) {
    raise_extraction_error(nb::str("unsupported type {} (supported: {})").format(ext, supported_list()));
  }
  nb::object extractor = table[ext];

  nb::object size = host_attr("os.path", "getsize")(path);
  nb::object cap = module_globals().get("MAX_FILE_BYTES");
  if (size > cap) raise_extraction_error(nb::str("file is {} bytes (cap {})").format(size, cap));

  nb::object text = run_with_budget(extractor, path);
  if (!truthy(text)) return nb::str("");
  return first_chars(text, module_globals().get("MAX_TEXT_CHARS"));
}

nb::object extract_txt(nb::handle path) {
  return read_text_prefix(path, read_ahead_chars() + nb::int_(1));
}

nb::object extract_rtf(nb::handle path) {
  nb::object rtf_to_text = host_attr("striprtf.striprtf", "rtf_to_text");
  nb::object text = read_text_prefix(path, module_globals().get("MAX_FILE_BYTES") + nb::int_(1));
  return rtf_to_text(text);
}

void define_format_table(nb::module_& m) {
  nb::dict table;
  table[".pdf"] = m.attr("_extract_pdf");
  table[".docx"] = m.attr("_extract_docx");
  table[".pptx"] = m.attr("_extract_pptx");
  table[".xlsx"] = m.attr("_extract_xlsx");
  table[".rtf"] = m.attr("_extract_rtf");
  table[".txt"] = m.attr("_extract_txt");
  table[".md"] = m.attr("_extract_txt");
  table[".csv"] = m.attr("_extract_txt");
  m.attr("_EXTRACTORS") = table;
  m.attr("SUPPORTED") = nb::tuple(table.keys());
}

}  // namespace vq::harvest
