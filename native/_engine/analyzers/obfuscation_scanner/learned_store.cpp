#include "_engine/analyzers/obfuscation_scanner/learned_store.h"

#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"

namespace vq::obfuscation {

namespace {

constexpr const char* kMember = "learned_encoding_hashes";

// The file's text for `document`. The one encoding call of the store, so
// that the check of offered entries asks exactly what the write will ask.
nb::object encode_document(nb::handle document) {
  return host_attr("json", "dumps")(document, nb::arg("indent") = 2);
}

// The next free name of the form "<name>.unreadable", "<name>.unreadable-2", ...
nb::object set_aside_name(nb::handle path) {
  nb::object name = path.attr("name");
  for (int attempt = 1;; ++attempt) {
    nb::object candidate = attempt == 1
                               ? nb::str("{}.unreadable").attr("format")(name)
                               : nb::str("{}.unreadable-{}").attr("format")(name, attempt);
    nb::object target = path.attr("with_name")(candidate);
    if (!truthy(target.attr("exists")())) return target;
  }
}

// The JSON value of the existing file, or an empty dict when there is none.
// A file that cannot be parsed is renamed out of the way first, so that the
// fingerprints in it survive for a person to recover. Any parse error counts,
// nesting too deep for the parser included: kept in place, such a file would
// fail every later write the same way. Read errors propagate: a file that
// cannot be read must not be replaced.
nb::object existing_document(nb::handle path) {
  if (!truthy(path.attr("exists")())) return nb::dict();
  nb::object raw = path.attr("read_bytes")();
  return on_exception(
      [&] { return host_attr("json", "loads")(raw.attr("decode")("utf-8")); },
      [&](nb::python_error& error) -> nb::object {
        nb::object target = set_aside_name(path);
        path.attr("rename")(target);
        scanner_logger().warning(
            "Persistence file %s could not be parsed (%s); moved it to %s",
            path, error.value(), target);
        return nb::dict();
      });
}

// The table first, in table order, then what only the file holds.
nb::dict merged_member(const nb::dict& table, nb::handle document) {
  nb::dict merged = steal_or_raise<nb::dict>(PyDict_Copy(table.ptr()));
  nb::dict top = nb::borrow<nb::dict>(document);
  if (!top.contains(kMember)) return merged;
  nb::object on_file = top[kMember];
  if (!PyDict_Check(on_file.ptr())) return merged;
  for (auto [fingerprint, entry] : nb::borrow<nb::dict>(on_file)) {
    if (!merged.contains(fingerprint)) merged[fingerprint] = entry;
  }
  return merged;
}

// Serialises the writers of one directory's stores, across scanners and
// processes: a write reads, merges and replaces the file, and two writes that
// overlap would drop what the other added. The advisory lock rides on the
// directory's descriptor, so no lock file is left behind. Where the host has
// no such locks, or the directory cannot be opened or locked, the write goes
// ahead unguarded rather than not at all. Waiting releases the interpreter
// lock (the host's flock does), so the holder can always finish.
class DirectoryWriteLock {
 public:
  explicit DirectoryWriteLock(nb::handle directory) {
    const auto found = vq::import_optional("fcntl");
    if (!found) return;
    const nb::object& fcntl = found->front();
    nb::object os = host_module("os");
    try {
      descriptor_ = os.attr("open")(directory, os.attr("O_RDONLY"));
      fcntl.attr("flock")(descriptor_, fcntl.attr("LOCK_EX"));
    } catch (nb::python_error& error) {
      release();
      if (!error.matches(PyExc_OSError)) throw;
    }
  }
  ~DirectoryWriteLock() { release(); }
  DirectoryWriteLock(const DirectoryWriteLock&) = delete;
  DirectoryWriteLock& operator=(const DirectoryWriteLock&) = delete;

 private:
  // Closing the descriptor drops the lock.
  void release() noexcept {
    if (!descriptor_.is_valid()) return;
    try {
      host_attr("os", "close")(descriptor_);
    } catch (...) {
      // Nothing is left to undo: the descriptor is gone either way, and a
      // destructor must not throw (even out of memory).
    }
    descriptor_.reset();
  }

  nb::object descriptor_;
};

// Writes `text` to a temporary file beside `path` and moves it over `path`.
void write_atomically(nb::handle path, nb::handle text) {
  nb::object os = host_module("os");
  nb::object temporary = path.attr("with_name")(
      nb::str(".{}.{}.{}.tmp").attr("format")(path.attr("name"), os.attr("getpid")(),
                                              host_attr("threading", "get_ident")()));
  // A leftover of a crashed process that had the same id: ours to replace.
  temporary.attr("unlink")(nb::arg("missing_ok") = true);
  nb::object file = builtin("open")(temporary, "x", nb::arg("encoding") = "utf-8");
  try {
    try {
      file.attr("write")(text);
      file.attr("flush")();
      os.attr("fsync")(file.attr("fileno")());
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    if (truthy(path.attr("exists")())) {
      nb::object mode = host_attr("stat", "S_IMODE")(os.attr("stat")(path).attr("st_mode"));
      os.attr("chmod")(temporary, mode);
    }
    os.attr("replace")(temporary, path);
  } catch (...) {
    try {
      temporary.attr("unlink")(nb::arg("missing_ok") = true);
    } catch (nb::python_error&) {
      // The write's own error is the one worth reporting.
    }
    throw;
  }
}

}  // namespace

nb::dict read_learned_entries(nb::handle path) {
  nb::object text = path.attr("read_bytes")().attr("decode")("utf-8");
  nb::object document = host_attr("json", "loads")(text);
  if (!PyDict_Check(document.ptr())) {
    raise_error(PyExc_ValueError, "top-level value is not a JSON object");
  }
  nb::dict top = nb::borrow<nb::dict>(document);
  if (top.contains(kMember)) {
    nb::object entries = top[kMember];
    if (!PyDict_Check(entries.ptr())) {
      raise_error(PyExc_ValueError, "member '%s' is not a JSON object", kMember);
    }
    return nb::borrow<nb::dict>(entries);
  }
  // The earlier layout: fingerprints at the top level, recognised by the
  // first member alone.
  Py_ssize_t position = 0;
  PyObject* first_key = nullptr;
  PyObject* first = nullptr;
  if (!PyDict_Next(top.ptr(), &position, &first_key, &first)) return nb::dict();
  if (!PyDict_Check(first) || !nb::borrow<nb::dict>(first).contains("encoding_type")) {
    return nb::dict();
  }
  return top;
}

void write_learned_table(nb::handle path, const nb::dict& table) {
  // The file a symbolic link names: replacing the link itself would cut
  // every other reader of the linked store off from later entries.
  nb::object file = path.attr("resolve")();
  file.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
  DirectoryWriteLock other_writers_wait(file.attr("parent"));
  nb::object document = existing_document(file);
  if (!PyDict_Check(document.ptr())) {
    // Not ours to reshape: leave the file as it is.
    raise_error(PyExc_TypeError, "top-level value of the persistence file is not a JSON object");
  }
  document[kMember] = merged_member(table, document);
  write_atomically(file, encode_document(document));
}

void check_writable(nb::handle entries) {
  nb::dict document;
  document[kMember] = entries;
  encode_document(document);
}

}  // namespace vq::obfuscation
