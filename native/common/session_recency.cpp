#include "common/session_recency.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include "common/host_ops.h"
#include "common/imports.h"

namespace vq {

namespace {

// A dict's change stamp: a number that changes at every change of the dict,
// and that no other dict has held, or none when the interpreter offers no way
// to tell (the order is then never trusted).
#if PY_VERSION_HEX >= 0x030C0000
// The version tag is deprecated from 3.12 on and gone in 3.14: a dict watcher
// stamps the session maps instead. An interpreter has 8 watchers in all, so
// one serves every map of the module. The stamps come from one clock, so no
// two maps, nor two dicts that took the same address in turn, share one.
struct ChangeStamps {
  static constexpr int kNotYet = -1;
  static constexpr int kNoneLeft = -2;
  int watcher = kNotYet;
  uint64_t clock = 0;
  std::unordered_map<PyObject*, uint64_t> of_dict;  // the watched dicts
};

ChangeStamps& change_stamps() {
  static auto* stamps = new ChangeStamps();
  return *stamps;
}

// Called before each change of a watched dict, with the interpreter lock held.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
  ChangeStamps& stamps = change_stamps();
  const auto watched = stamps.of_dict.find(dict);
  if (watched == stamps.of_dict.end()) return 0;
  if (event == PyDict_EVENT_DEALLOCATED) {
    stamps.of_dict.erase(watched);
  } else {
    watched->second = ++stamps.clock;
  }
  return 0;
}

std::optional<uint64_t> change_stamp(PyObject* dict) {
  ChangeStamps& stamps = change_stamps();
  if (const auto watched = stamps.of_dict.find(dict); watched != stamps.of_dict.end()) return watched->second;
  if (stamps.watcher == ChangeStamps::kNotYet) {
    stamps.watcher = PyDict_AddWatcher(on_dict_event);
    if (stamps.watcher < 0) {
      PyErr_Clear();
      stamps.watcher = ChangeStamps::kNoneLeft;
    }
  }
  if (stamps.watcher < 0) return std::nullopt;
  if (PyDict_Watch(stamps.watcher, dict) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const uint64_t stamp = ++stamps.clock;
  stamps.of_dict.emplace(dict, stamp);
  return stamp;
}
#else
// The interpreter gives a dict a new version tag, from one global counter,
// at every change (PEP 509).
std::optional<uint64_t> change_stamp(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

// A time the order can hold: an exact float or int (whose conversion and
// release run no host code) that is not NaN.
bool time_of(PyObject* value, double& time) {
  if (value == nullptr || (!PyFloat_CheckExact(value) && !PyLong_CheckExact(value))) return false;
  time = PyFloat_AsDouble(value);
  if (time == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return !std::isnan(time);
}

// A key that hashes and compares, with any other such key, without host code:
// an exact str or int.
bool plain_key(PyObject* key) { return PyUnicode_CheckExact(key) || PyLong_CheckExact(key); }

nb::dict instance_dict(nb::handle record) {
  return steal_or_raise<nb::dict>(PyObject_GenericGetDict(record.ptr(), nullptr));
}

[[noreturn]] void raise_missing(nb::handle record, const nb::str& name) {
  raise_error(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", host_type_name(record), name);
}

nb::object stored(nb::handle record, const nb::str& name) {
  nb::object value = dict_lookup(instance_dict(record), name);
  if (!value.is_valid()) raise_missing(record, name);
  return value;
}

// Stores `value`, counting a setback unless it is the first write (the one
// that makes the record) or a number no earlier than the one it replaces.
void store_counted(nb::handle record, const nb::str& name, nb::handle value, uint64_t& setbacks) {
  nb::dict fields = instance_dict(record);
  const nb::object before = dict_lookup(fields, name);
  double old_time = 0.0;
  double new_time = 0.0;
  if (before.is_valid() &&
      !(time_of(before.ptr(), old_time) && time_of(value.ptr(), new_time) && new_time >= old_time)) {
    ++setbacks;
  }
  if (PyDict_SetItem(fields.ptr(), name.ptr(), value.ptr()) != 0) throw nb::python_error();
}

}  // namespace

// ---- ActivityField ----------------------------------------------------------------

ActivityField::ActivityField(nb::handle record_type, const char* name)
    : record_type_(nb::borrow(record_type)),
      name_(steal_or_raise<nb::str>(PyUnicode_InternFromString(name))),
      setbacks_(std::make_shared<uint64_t>(0)) {
  const nb::str field_name = name_;
  const std::shared_ptr<uint64_t> setbacks = setbacks_;
  nb::object getter = nb::cpp_function([field_name](nb::handle record) { return stored(record, field_name); });
  nb::object setter = nb::cpp_function([field_name, setbacks](nb::handle record, nb::handle value) {
    store_counted(record, field_name, value, *setbacks);
  });
  nb::object deleter = nb::cpp_function([field_name, setbacks](nb::handle record) {
    nb::dict fields = instance_dict(record);
    if (!fields.contains(field_name)) raise_missing(record, field_name);
    ++*setbacks;
    nb::del(fields[field_name]);
  });
  record_type.attr(name) = builtin("property")(getter, setter, deleter);
}

nb::object ActivityField::read(nb::handle record) const {
  if (holds(record)) return stored(record, name_);
  return steal_or_raise(PyObject_GetAttr(record.ptr(), name_.ptr()));
}

void ActivityField::write(nb::handle record, nb::handle value) const {
  if (holds(record)) {
    store_counted(record, name_, value, *setbacks_);
  } else if (PyObject_SetAttr(record.ptr(), name_.ptr(), value.ptr()) != 0) {
    throw nb::python_error();
  }
}

std::optional<double> ActivityField::orderable_time(nb::handle record) const {
  PyObject* dict = PyObject_GenericGetDict(record.ptr(), nullptr);
  if (dict == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const nb::object held = nb::steal(dict);
  double time = 0.0;
  if (!time_of(PyDict_GetItemWithError(dict, name_.ptr()), time)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return time;
}

// ---- SessionRecency ---------------------------------------------------------------

bool SessionRecency::describes(nb::handle sessions) const {
  return trusted_ && sessions.ptr() == dict_ && change_stamp(dict_) == stamp_ && field_->setbacks() == setbacks_;
}

void SessionRecency::seal(PyObject* sessions) {
  const std::optional<uint64_t> stamp = change_stamp(sessions);
  dict_ = sessions;
  stamp_ = stamp.value_or(0);
  setbacks_ = field_->setbacks();
  trusted_ = stamp.has_value();
}

void SessionRecency::forget() {
  trusted_ = false;
  order_.clear();
  by_record_.clear();
}

void SessionRecency::place(Order::iterator entry, double last_active) {
  auto node = order_.extract(entry);
  node.value().last_active = last_active;
  PyObject* record = node.value().record;
  by_record_[record] = order_.insert(std::move(node)).position;
}

bool SessionRecency::settle_first() {
  while (!order_.empty()) {
    const auto first = order_.begin();
    const std::optional<double> time = field_->orderable_time(first->record);
    if (!time || *time < first->last_active) {
      forget();
      return false;
    }
    if (*time == first->last_active) return true;
    place(first, *time);
  }
  return true;
}

std::vector<SessionRecency::Read> SessionRecency::read_all(nb::handle sessions) {
  // Every entry is held first: reading a foreign record runs its own code,
  // which may edit the dict.
  std::vector<Read> reads;
  reads.reserve(static_cast<size_t>(PyDict_GET_SIZE(sessions.ptr())));
  Py_ssize_t cursor = 0;
  PyObject* key = nullptr;
  PyObject* record = nullptr;
  while (PyDict_Next(sessions.ptr(), &cursor, &key, &record)) reads.push_back({nb::borrow(key), nb::borrow(record), 0.0});

  forget();
  const std::optional<uint64_t> stamp = change_stamp(sessions.ptr());
  bool orderable = stamp.has_value();
  for (Read& read : reads) {
    const nb::object value = field_->read(read.record);
    read.last_active = as_double(value);
    double time = 0.0;
    orderable = orderable && plain_key(read.key.ptr()) && field_->holds(read.record) &&
                time_of(value.ptr(), time);
  }
  if (!orderable || change_stamp(sessions.ptr()) != stamp) return reads;

  for (const Read& read : reads) {
    const auto [slot, added] = by_record_.try_emplace(read.record.ptr(), order_.end());
    if (!added) {  // one record under two keys
      forget();
      return reads;
    }
    slot->second = order_.insert(Entry{read.last_active, next_position_++, read.key.ptr(), read.record.ptr()}).first;
  }
  seal(sessions.ptr());
  return reads;
}

SessionRecency::Session SessionRecency::idlest(nb::handle sessions) {
  if (describes(sessions) && settle_first()) {
    if (order_.empty()) return Session{};
    const Entry& first = *order_.begin();
    return Session{nb::borrow(first.key), nb::borrow(first.record)};
  }
  const std::vector<Read> reads = read_all(sessions);
  if (reads.empty()) return Session{};
  const Read* idlest = &reads.front();
  for (const Read& read : reads) {
    if (read.last_active < idlest->last_active) idlest = &read;
  }
  return Session{idlest->key, idlest->record};
}

std::vector<nb::object> SessionRecency::idle_before(nb::handle sessions, double cutoff) {
  std::vector<nb::object> idle;
  if (describes(sessions)) {
    std::vector<std::pair<uint64_t, PyObject*>> found;  // (position, key)
    bool settled = true;
    for (auto entry = order_.begin(); entry != order_.end() && entry->last_active < cutoff;) {
      const std::optional<double> time = field_->orderable_time(entry->record);
      if (!time || *time < entry->last_active) {
        settled = false;
        break;
      }
      if (*time < cutoff) {
        found.emplace_back(entry->position, entry->key);
        ++entry;
      } else {  // raised since it was ordered: its place is past the cutoff
        const auto next = std::next(entry);
        place(entry, *time);
        entry = next;
      }
    }
    if (settled) {
      std::sort(found.begin(), found.end());
      for (const auto& [position, key] : found) idle.push_back(nb::borrow(key));
      return idle;
    }
    forget();
  }
  for (const Read& read : read_all(sessions)) {
    if (read.last_active < cutoff) idle.push_back(read.key);
  }
  return idle;
}

size_t SessionRecency::remove_idle_before(nb::handle sessions, double cutoff) {
  const std::vector<nb::object> idle = idle_before(sessions, cutoff);
  for (const nb::object& key : idle) remove(sessions, key);
  return idle.size();
}

void SessionRecency::add(nb::handle sessions, nb::handle key, nb::handle record) {
  const bool orderable = describes(sessions) && plain_key(key.ptr()) && field_->holds(record) &&
                         !by_record_.contains(record.ptr());
  const std::optional<double> time = orderable ? field_->orderable_time(record) : std::nullopt;
  if (PyDict_SetItem(sessions.ptr(), key.ptr(), record.ptr()) != 0) throw nb::python_error();
  if (!time) {
    forget();
    return;
  }
  by_record_[record.ptr()] = order_.insert(Entry{*time, next_position_++, key.ptr(), record.ptr()}).first;
  seal(sessions.ptr());
}

void SessionRecency::remove(nb::handle sessions, nb::handle key) {
  if (!describes(sessions) || !plain_key(key.ptr())) {
    if (PyDict_DelItem(sessions.ptr(), key.ptr()) != 0) throw nb::python_error();
    forget();
    return;
  }
  const nb::object record = dict_lookup(sessions, key);
  if (!record.is_valid()) raise_error(PyExc_KeyError, key);
  erase(sessions, key, record.ptr());
}

void SessionRecency::discard(nb::handle sessions, nb::handle key) {
  const nb::object record = dict_lookup(sessions, key);
  if (!record.is_valid()) return;
  if (describes(sessions) && plain_key(key.ptr())) {
    erase(sessions, key, record.ptr());
    return;
  }
  if (PyDict_DelItem(sessions.ptr(), key.ptr()) != 0) throw nb::python_error();
  forget();
}

void SessionRecency::erase(nb::handle sessions, nb::handle key, PyObject* record) {
  // Held until the dict is sealed: releasing them could run host code.
  const nb::object held_key = nb::borrow(key);
  const nb::object held_record = nb::borrow(record);
  if (PyDict_DelItem(sessions.ptr(), key.ptr()) != 0) throw nb::python_error();
  const auto found = by_record_.find(record);
  if (found == by_record_.end()) {
    forget();
    return;
  }
  order_.erase(found->second);
  by_record_.erase(found);
  seal(sessions.ptr());
}

void SessionRecency::touch(nb::handle sessions, nb::handle record, nb::handle value) {
  const bool trusted = describes(sessions);
  field_->write(record, value);
  if (!trusted) return;
  const auto found = by_record_.find(record.ptr());
  double last_active = 0.0;
  if (found == by_record_.end() || !time_of(value.ptr(), last_active)) {
    forget();
    return;
  }
  place(found->second, last_active);
  // The order holds this write, setback or not.
  setbacks_ = field_->setbacks();
}

void SessionRecency::follow_copy(nb::handle sessions, nb::handle copy) {
  if (describes(sessions)) seal(copy.ptr());
}

// ---- One order per host-class owner ---------------------------------------------

namespace {

struct OwnedRecency {
  nb::object watch;  // weak reference to the owner; its callback drops the entry
  std::shared_ptr<SessionRecency> recency;
};

// Read and changed under the interpreter lock only. Built without a host
// call, so a function-local static is safe here.
std::unordered_map<PyObject*, OwnedRecency>& owned_recencies() {
  static auto* owned = new std::unordered_map<PyObject*, OwnedRecency>();
  return *owned;
}

}  // namespace

std::shared_ptr<SessionRecency> session_recency_of(nb::handle owner, const ActivityField& field) {
  auto& owned = owned_recencies();
  if (const auto found = owned.find(owner.ptr()); found != owned.end()) return found->second.recency;

  auto recency = std::make_shared<SessionRecency>(field);
  PyObject* address = owner.ptr();
  const nb::object drop = nb::cpp_function([address](nb::handle) { owned_recencies().erase(address); });
  PyObject* watch = PyWeakref_NewRef(owner.ptr(), drop.ptr());
  if (watch == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return recency;
  }
  owned.emplace(address, OwnedRecency{nb::steal(watch), recency});
  return recency;
}

}  // namespace vq
