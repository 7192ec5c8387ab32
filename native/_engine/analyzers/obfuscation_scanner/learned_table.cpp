#include "_engine/analyzers/obfuscation_scanner/learned_table.h"

#include <nanobind/stl/string.h>

#include <string>

#include "_engine/analyzers/obfuscation_scanner/learned_store.h"
#include "_engine/analyzers/obfuscation_scanner/module_state.h"
#include "common/host_ops.h"
#include "common/ordinary_errors.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vq::obfuscation {

namespace {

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
  scanner_logger().warning("Skipped %d malformed learned encoding entries from %s", skipped, source);
}

// The entries of `offered` that a write can encode, in their order. One
// encoding of them all answers the usual case; only when it fails is each
// entry tried alone, and the ones that fail are left out with a warning: kept,
// they would make every later write fail, and the store would miss every
// fingerprint learned from then on.
nb::dict encodable(const nb::dict& offered) {
  if (nb::len(offered) == 0) return offered;
  const bool all_encode = on_exception([&] { check_writable(offered); return true; },
                                       [](nb::python_error&) { return false; });
  if (all_encode) return offered;
  nb::dict kept;
  for (auto [fingerprint, entry] : offered) {
    nb::dict alone;
    alone[fingerprint] = entry;
    on_exception(
        [&] {
          check_writable(alone);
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

}  // namespace

void LearnedTable::load(nb::handle path_as_given, nb::handle path) {
  if (path.is_none() || !truthy(path.attr("exists")())) return;
  on_exception(
      [&] {
        size_t skipped = 0;
        table_ = well_formed(read_learned_entries(path).attr("items")(), skipped);
        warn_skipped(skipped, path);
        scanner_logger().info("Loaded %d learned encoding hashes from %s", nb::len(table_), path);
      },
      [&](nb::python_error& error) {
        table_ = nb::dict();
        scanner_logger().warning("Could not load persistence file %s: %s", path_as_given, error.value());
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
  scanner_logger().info("Learned encoding fingerprint: hash=%s... encoding=%s category=%s severity=%s",
                        from_ascii(digest.substr(0, 16)), encoding_type, decoded_category, severity);
  persist_locked(path);
}

void LearnedTable::persist_locked(nb::handle path) const {
  if (path.is_none()) return;
  on_exception(
      [&] { write_learned_table(path, table_); },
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
