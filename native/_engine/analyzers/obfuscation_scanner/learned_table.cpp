#include "_engine/analyzers/obfuscation_scanner/learned_table.h"

#include <nanobind/stl/string.h>

#include <string>

#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "_engine/analyzers/obfuscation_scanner/text_measures.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/ordinary_errors.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace {

constexpr const char* kMember = "learned_encoding_hashes";

// Holds the table lock; see the header for why it is taken this way.
class TableLock {
 public:
  explicit TableLock(std::mutex& mutex) : mutex_(mutex) {
    while (!mutex_.try_lock()) {
      nb::gil_scoped_release released;
      std::lock_guard<std::mutex> wait_until_free(mutex_);
    }
  }
  ~TableLock() { mutex_.unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  std::mutex& mutex_;
};

// The fingerprint of `text` without its surrounding white space.
std::string fingerprint_of_stripped(nb::handle text) {
  const Text points = to_text(text);
  return text_fingerprint(strip(points));
}

// The well-formed entries of `entries` (string key, dict value) in their
// order, counting the ones left out.
nb::dict well_formed(nb::handle items, size_t& skipped) {
  nb::dict kept;
  for (nb::handle item : items) {
    nb::object key = item[0];
    nb::object entry = item[1];
    if (!PyUnicode_Check(key.ptr()) || !PyDict_Check(entry.ptr())) {
      ++skipped;
      continue;
    }
    // An exact str, so that no host code runs when the table compares keys.
    kept[steal_or_raise(PyUnicode_FromObject(key.ptr()))] = entry;
  }
  return kept;
}

void warn_skipped(size_t skipped, nb::handle source) {
  if (skipped == 0) return;
  scanner_logger().warning(
      "Skipped %d malformed learned encoding entries from %s", skipped,
      source);
}

// The table that a parsed file holds; raises ValueError for a value that
// cannot be taken over.
nb::dict table_from_document(nb::handle document, nb::handle path) {
  if (!PyDict_Check(document.ptr())) {
    raise_error(PyExc_ValueError, "top-level value is not a JSON object");
  }
  nb::dict top = nb::borrow<nb::dict>(document);
  nb::object source;
  if (top.contains(kMember)) {
    source = top[kMember];
    if (!PyDict_Check(source.ptr())) {
      raise_error(PyExc_ValueError, "member '%s' is not a JSON object", kMember);
    }
  } else {
    // The earlier layout: fingerprints at the top level, recognised by the
    // first member alone.
    Py_ssize_t position = 0;
    PyObject* first_key = nullptr;
    PyObject* first = nullptr;
    if (!PyDict_Next(top.ptr(), &position, &first_key, &first)) return nb::dict();
    if (!PyDict_Check(first) || !nb::borrow<nb::dict>(first).contains("encoding_type")) {
      return nb::dict();
    }
    source = nb::borrow(top);
  }
  size_t skipped = 0;
  nb::dict table = well_formed(source.attr("items")(), skipped);
  warn_skipped(skipped, path);
  return table;
}

// The file's text for `document`. The one encoding call of the table, so that
// the check of an offered entry asks exactly what the write will ask.
nb::object encode_document(nb::handle document) {
  return host_attr("json", "dumps")(document, nb::arg("indent") = 2);
}

// `entries` placed where a write puts them, encoded and thrown away; raises
// what the write would raise. Encoding can run host code (a dict subclass's
// own items, say), so this runs outside the table lock.
void try_encoding(nb::handle entries) {
  nb::dict document;
  document[kMember] = entries;
  encode_document(document);
}

// The entries of `offered` that a write can encode, in their order. One
// encoding of them all answers the usual case; only when it fails is each
// entry tried alone, and the ones that fail are left out with a warning: kept,
// they would make every later write fail, and the store would miss every
// fingerprint learned from then on.
nb::dict encodable(const nb::dict& offered) {
  if (nb::len(offered) == 0) return offered;
  const bool all_encode = on_exception([&] { try_encoding(offered); return true; },
                                       [](nb::python_error&) { return false; });
  if (all_encode) return offered;
  nb::dict kept;
  for (auto [fingerprint, entry] : offered) {
    nb::dict alone;
    alone[fingerprint] = entry;
    on_exception(
        [&] {
          try_encoding(alone);
          kept[fingerprint] = entry;
        },
        [&](nb::python_error& error) {
          scanner_logger().warning(
              "Skipped learned encoding entry hash=%s... from the learner: "
              "it cannot be written as JSON (%s)",
              steal_or_raise(PySequence_GetSlice(fingerprint.ptr(), 0, 16)), error.value());
        });
  }
  return kept;
}

nb::object entry_value(nb::handle entry, const char* key, nb::handle fallback) {
  if (!PyDict_Check(entry.ptr())) return nb::borrow(fallback);
  nb::object value = dict_lookup(entry, nb::str(key));
  return value.is_valid() ? value : nb::borrow(fallback);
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

void LearnedTable::load(nb::handle path_as_given, nb::handle path) {
  if (path.is_none() || !truthy(path.attr("exists")())) return;
  on_exception(
      [&] {
        nb::object text = path.attr("read_bytes")().attr("decode")("utf-8");
        nb::object document = host_attr("json", "loads")(text);
        table_ = table_from_document(document, path);
        scanner_logger().info("Loaded %d learned encoding hashes from %s",
                              nb::len(table_), path);
      },
      [&](nb::python_error& error) {
        table_ = nb::dict();
        scanner_logger().warning("Could not load persistence file %s: %s",
                                 path_as_given, error.value());
      });
}

void LearnedTable::learn(nb::handle path, nb::handle encoded_text, nb::handle encoding_type,
                         nb::handle decoded_category, nb::handle severity, nb::handle language) {
  const std::string digest = fingerprint_of_stripped(encoded_text);
  nb::str fingerprint = from_ascii(digest);
  nb::dict entry;
  entry["encoding_type"] = encoding_type;
  entry["decoded_category"] = decoded_category;
  entry["severity"] = severity;
  entry["language"] = language;
  entry["learned_at"] = time_now();

  TableLock lock(mutex_);
  table_[fingerprint] = entry;
  scanner_logger().info(
      "Learned encoding fingerprint: hash=%s... encoding=%s category=%s "
      "severity=%s",
      from_ascii(digest.substr(0, 16)), encoding_type, decoded_category, severity);
  persist_locked(path);
}

void LearnedTable::persist_locked(nb::handle path) const {
  if (path.is_none()) return;
  on_exception(
      [&] {
        // The file a symbolic link names: replacing the link itself would cut
        // every other reader of the linked store off from later entries.
        nb::object file = path.attr("resolve")();
        file.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
        DirectoryWriteLock other_writers_wait(file.attr("parent"));
        nb::object document = existing_document(file);
        if (!PyDict_Check(document.ptr())) {
          // Not ours to reshape: leave the file as it is.
          raise_error(PyExc_TypeError,
                      "top-level value of the persistence file is not a JSON object");
        }
        document[kMember] = merged_member(table_, document);
        write_atomically(file, encode_document(document));
      },
      [](nb::python_error& error) {
        scanner_logger().error("Persist failed: %s", error.value());
      });
}

nb::dict LearnedTable::copy() const {
  TableLock lock(mutex_);
  return steal_or_raise<nb::dict>(PyDict_Copy(table_.ptr()));
}

size_t LearnedTable::merge(nb::handle hashes) {
  // Read the caller's mapping before locking: it may run host code.
  size_t skipped = 0;
  nb::dict offered = well_formed(nb::list(hashes.attr("items")()), skipped);
  warn_skipped(skipped, nb::str("the learner"));
  // Only fingerprints the table lacks are checked, since a learner hands over
  // its whole table each time and most of it is known already.
  nb::dict unknown;
  {
    TableLock lock(mutex_);
    for (auto [fingerprint, entry] : offered) {
      if (!table_.contains(fingerprint)) unknown[fingerprint] = entry;
    }
  }
  nb::dict accepted = encodable(unknown);
  size_t added = 0;
  {
    TableLock lock(mutex_);
    for (auto [fingerprint, entry] : accepted) {
      // Another thread may have stored it since the first look.
      if (table_.contains(fingerprint)) continue;
      table_[fingerprint] = entry;
      ++added;
    }
  }
  if (added > 0) {
    scanner_logger().debug("Merged %d new learned encoding hashes.", added);
  }
  return added;
}

nb::object LearnedTable::lookup(TextView text) const {
  const TextView stripped = strip(text);
  nb::str fingerprint = from_ascii(text_fingerprint(stripped));
  nb::object entry;
  {
    TableLock lock(mutex_);
    entry = dict_lookup(table_, fingerprint);
  }
  if (!entry.is_valid()) return nb::none();

  nb::object category = entry_value(entry, "decoded_category", nb::none());
  nb::object decoded = PyUnicode_Check(category.ptr()) ? category : nb::str("");
  nb::dict metadata;
  metadata["encoding_type"] = entry_value(entry, "encoding_type", nb::str("unknown"));
  metadata["decoded_category"] = entry_value(entry, "decoded_category", nb::str("unknown"));
  metadata["severity"] = entry_value(entry, "severity", nb::str("HIGH"));
  metadata["language"] = entry_value(entry, "language", nb::str("en"));
  metadata["learned_at"] = entry_value(entry, "learned_at", nb::int_(0));
  return make_match("learned_encoding", 1.0, from_text(stripped), decoded, fingerprint, "ltr",
                    metadata);
}

}  // namespace vq::obfuscation
