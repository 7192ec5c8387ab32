// The file that keeps the learned fingerprints across restarts
// (learned_table.h holds them in memory).
//
// The file is one JSON object, written by the host's json with two-space
// indentation, ASCII escapes and no final newline. Its member
// "learned_encoding_hashes" holds the table; other members are kept as found.
// An object of fingerprints at the top level (the earlier layout) is still
// read. A write never loses anything:
//  - fingerprints that the file holds and the table lacks (written by
//    another scanner or process) are kept, the table winning on a shared one;
//  - writers of one directory (other scanners, other processes) take turns
//    under an advisory lock, so one never drops what another just added;
//  - a file that cannot be parsed (for any parse error, nesting too deep
//    included) is set aside under a new name first;
//  - the text goes to a temporary file in the same directory, which then
//    replaces the old one, so a crash never leaves a half-written file.
//
// Cost: a write re-reads and rewrites the whole file. Needs the interpreter
// lock (the file is read and written through the host).
#pragma once

#include <nanobind/nanobind.h>

namespace vq::obfuscation {

namespace nb = nanobind;

// The fingerprint-to-entry object of the file at `path` (a pathlib.Path), its
// entries as found. ValueError for a value that holds no such object; the
// host's error when the file cannot be read or parsed.
nb::dict read_learned_entries(nb::handle path);

// Puts `table` into the file at `path` (resolved, its directory made), with
// what only the file holds after it. Raises what the write raises; a file
// whose top-level value is not an object is left as it is (TypeError).
void write_learned_table(nb::handle path, const nb::dict& table);

// Raises what a write of `entries` would raise (json cannot encode a value,
// say). Encoding can run host code (a dict subclass's own items), so the
// caller holds no lock of its own.
void check_writable(nb::handle entries);

}  // namespace vq::obfuscation
