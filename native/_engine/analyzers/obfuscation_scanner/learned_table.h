// The learned-fingerprint table: encoded attacks confirmed earlier, looked
// up before any decoding. The file that keeps them across restarts is
// learned_store.h's.
//
// Keys are `_sha256` fingerprints of the encoded text with surrounding white
// space stripped; values are host dicts with "encoding_type",
// "decoded_category", "severity", "language" and "learned_at". Entries from
// the file or the adversarial learner are kept as given, except that an
// entry that is not a dict (or whose key is not a string) is skipped with a
// warning: the look-up reads every entry as a map, and one bad entry must not
// make every later scan fail open. Likewise an entry from the learner that the
// host's json cannot write (a datetime, a set, bytes, a cycle, nesting too
// deep) is skipped with a warning before it enters the table: kept, it would
// make every later write fail. Every `learn` rewrites the file. No operation
// raises because of the file: failures are logged.
//
// Locking: one non-reentrant lock guards the table. It is taken only by
// trying it while holding the interpreter lock; when it is busy the
// interpreter lock is released for the wait. So no thread ever waits for the
// table while holding the interpreter lock, and the holder of the table
// (which calls into the host for the file write, as a learn must finish its
// write before the next look-up) always gets the interpreter lock back.
// Calling back into the same scanner from inside a locked section (a log
// handler that scans, say) would wait forever, as with any plain lock.
//
// Cost: a look-up is one SHA-256 of the text and one dict read; a learn
// re-reads and rewrites the whole file.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>

#include "common/text.h"

namespace vq::obfuscation {

namespace nb = nanobind;

class LearnedTable {
 public:
  // Fills the table from the file at `path` (a pathlib.Path, or None for
  // none). `path_as_given` is the constructor argument, named in warnings.
  // Runs before any other thread can see the table, so takes no lock.
  void load(nb::handle path_as_given, nb::handle path);

  // Records one confirmed attack under the fingerprint of the stripped
  // `encoded_text`, replacing an earlier entry, and rewrites the file when
  // `path` is not None.
  void learn(nb::handle path, nb::handle encoded_text, nb::handle encoding_type,
             nb::handle decoded_category, nb::handle severity, nb::handle language);

  // Writes the table to the file at `path` (nothing when `path` is None).
  // The caller holds the table lock, as `learn` does; this never takes it.
  // A failed write is logged, never raised.
  void persist_locked(nb::handle path) const;

  // A new dict of every fingerprint and entry (the entries are shared).
  nb::dict copy() const;

  // Adds the entries of the mapping `hashes` whose fingerprints the table
  // lacks and that the file can hold; returns how many it added. The file
  // waits for the next learn. Costs one JSON encoding of the new entries
  // (one per new entry when some cannot be written); known ones cost a look-up.
  size_t merge(nb::handle hashes);

  // The "learned_encoding" match for `text`, or None.
  nb::object lookup(TextView text) const;

  // The table itself, for inspection.
  nb::dict entries() const { return table_; }

  // The host's cycle collection: the table holds host objects (entries from
  // the learner may refer back to whoever owns the scanner).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(table_.ptr());
    return 0;
  }
  void clear() { table_ = nb::dict(); }

 private:
  nb::dict table_;
  mutable std::mutex mutex_;
};

}  // namespace vq::obfuscation
