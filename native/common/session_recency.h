// The session a full session map gives up, found without reading every
// session.
//
// A session analyzer keeps its sessions in a host dict, in creation order,
// one record per session with a `last_active` time. A new session arriving at
// a full map evicts the record with the smallest `last_active`, the earliest
// created among equals. Reading every record to find it costs one host
// attribute read per session (2000 by default) on every such call.
// SessionRecency keeps the sessions ordered by (last_active, creation) in
// C++ beside the dict, so that the answer is the first entry of that order.
//
// The dict and its records stay ordinary host objects that callers may read,
// edit and replace; the order relies only on what it can check:
//   * it is the dict the order was built for, unchanged since the order's own
//     last edit: before 3.12 the interpreter gives a dict a new version tag
//     at every change (PEP 509); from 3.12 on a dict watcher, one for the
//     whole module, stamps each map it has seen at every change (a map
//     stays watched until it is freed). An interpreter has only 8 watchers:
//     where none is left, the order is never trusted and every eviction
//     walks;
//   * no record's time went back since: the record class's field is an
//     ActivityField, which counts every write that lowers a time, removes it
//     or puts something other than a number there (a setback). A write that
//     raises a time (a caller's, or another order's on a record both hold)
//     moves the record later, so the order's entry for it errs only on the
//     early side: the order re-reads its first entry before answering and
//     moves it to its place when it was raised, until the first entry is
//     current;
//   * every key is an exact str or int and every value a distinct record of
//     that class whose time is an int or a float other than NaN, so that no
//     host code runs inside the order's own edits of the dict (such keys
//     hash and compare in C) and every entry moves with its record.
// Otherwise the next operation that needs the order reads every session once,
// as the plain walk does and failing as it fails (a record without a number
// there raises the host's error), and builds the order again from what it
// read when the conditions hold. A time written into a record's instance
// dict directly, past the attribute, is not seen.
//
// Cost: finding the session to evict reads one record while the order is
// trusted (one more per time raised since it was ordered); adding, removing
// and touching a session are logarithmic in the number of sessions. A
// rebuild is one pass over the dict. The order holds borrowed pointers only,
// read only while the dict that holds them is proven unchanged. Everything
// here needs the interpreter lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace vq {

namespace nb = nanobind;

// A record class's time field, made a property that keeps the value in the
// instance dict, where the dataclass kept it, and counts setbacks (above).
// Records read, compare, print and copy as before; only the class attribute
// is new. Build it once, when the module defines the record class, and keep
// it for the process.
class ActivityField {
 public:
  ActivityField(nb::handle record_type, const char* name);

  // Whether `value` is a record of the class itself, not of a subclass.
  bool holds(nb::handle value) const { return Py_TYPE(value.ptr()) == record_type(); }

  // The field of any object, as getattr reads it; the host's error when it
  // has none.
  nb::object read(nb::handle record) const;

  // setattr(record, name, value), counted as the property counts it.
  void write(nb::handle record, nb::handle value) const;

  // The time a record of the class holds, when the order can hold it (an
  // exact int or float other than NaN); read from the instance dict alone,
  // so no host code runs.
  std::optional<double> orderable_time(nb::handle record) const;

  // Setbacks since the class was given the field.
  uint64_t setbacks() const { return *setbacks_; }

 private:
  PyTypeObject* record_type() const { return reinterpret_cast<PyTypeObject*>(record_type_.ptr()); }

  nb::object record_type_;
  nb::str name_;
  std::shared_ptr<uint64_t> setbacks_;
};

class SessionRecency {
 public:
  // A session of the dict; both invalid when the dict is empty.
  struct Session {
    nb::object key;
    nb::object record;
  };

  explicit SessionRecency(const ActivityField& field) : field_(&field) {}

  // The session that the capacity rule evicts from `sessions`, a dict: the
  // smallest last_active, the first in dict order among equals (a NaN never
  // counts as smaller).
  Session idlest(nb::handle sessions);

  // The keys of the sessions whose last_active is below `cutoff`, in dict
  // order, as new references.
  std::vector<nb::object> idle_before(nb::handle sessions, double cutoff);

  // Removes those sessions, in that order, as remove() does each; how many.
  size_t remove_idle_before(nb::handle sessions, double cutoff);

  // Whether the order describes `sessions` as it stands; then its records are
  // distinct, each under one key.
  bool describes(nb::handle sessions) const;

  // sessions[key] = record, for a key that `sessions` does not hold.
  void add(nb::handle sessions, nb::handle key, nb::handle record);

  // del sessions[key]: the host's KeyError when it holds no such key.
  void remove(nb::handle sessions, nb::handle key);

  // `if key in sessions: del sessions[key]`, the key looked up once.
  void discard(nb::handle sessions, nb::handle key);

  // record.last_active = value, for a record that `sessions` holds.
  void touch(nb::handle sessions, nb::handle record, nb::handle value);

  // `copy` is `sessions` copied whole (dict.copy): describe it instead.
  void follow_copy(nb::handle sessions, nb::handle copy);

 private:
  struct Entry {
    double last_active;  // never later than the record's own
    uint64_t position;   // creation order: dict order
    PyObject* key;
    PyObject* record;
  };
  struct Earlier {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.last_active < b.last_active || (a.last_active == b.last_active && a.position < b.position);
    }
  };
  using Order = std::set<Entry, Earlier>;

  // What a walk reads of one session.
  struct Read {
    nb::object key;
    nb::object record;
    double last_active;
  };

  // One pass over `sessions` in dict order, as the walk reads it; rebuilds
  // the order when the conditions above hold.
  std::vector<Read> read_all(nb::handle sessions);
  // Brings the first entry up to its record's time; false when the record's
  // time went back behind the order (the order is then dropped).
  bool settle_first();
  void place(Order::iterator entry, double last_active);
  // Deletes sessions[key], which the order trusts and which holds `record`.
  void erase(nb::handle sessions, nb::handle key, PyObject* record);
  void seal(PyObject* sessions);
  void forget();

  const ActivityField* field_;
  Order order_;
  std::unordered_map<PyObject*, Order::iterator> by_record_;
  uint64_t next_position_ = 0;
  PyObject* dict_ = nullptr;  // identity only, never read
  uint64_t stamp_ = 0;  // its change stamp when sealed
  uint64_t setbacks_ = 0;
  bool trusted_ = false;
};

// The SessionRecency of `owner`, an instance of a host class, which has no
// C++ member to hold one. Made on first use and dropped with the owner
// (through a weak reference), so the owner's attributes stay as they were.
// An owner that takes no weak reference gets a new order at each call, that
// is the plain walk.
std::shared_ptr<SessionRecency> session_recency_of(nb::handle owner, const ActivityField& field);

}  // namespace vq
