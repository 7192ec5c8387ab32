// Exposes the shared helpers to their tests; no deliverable uses this module.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <new>
#include <stdexcept>

#include "common/call_shape.h"
#include "common/case_classes.h"
#include "common/coroutine.h"
#include "common/fingerprint.h"
#include "common/float_sum.h"
#include "common/host_cache.h"
#include "common/host_class.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/literal_prefilter.h"
#include "common/logging.h"
#include "common/module_entry.h"
#include "common/module_globals.h"
#include "common/numbers.h"
#include "common/parameters.h"
#include "common/ordinary_errors.h"
#include "common/records.h"
#include "common/regex.h"
#include "common/replaceable_methods.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/unlocked.h"

namespace nb = nanobind;

namespace {
// Holds no state of its own; its behaviour is the set of async methods attached to it in the
// module body.
struct Doubler {};

// Keeps its count in C++, so successive calls on one object build on each other: from a start of
// 5, add(2) returns 7 and a further add(1) returns 8.
struct Counter {
  explicit Counter(long long start) : count(start) {}
  long long add(long long amount) { return count += amount; }
  long long count;
};

// Filled while the module loads and read by the bound functions afterwards. A Regex owns a Python
// object, so a plain global would release it after the interpreter has gone; HostOnce is the
// holder meant for that lifetime.
vq::HostOnce<vq::Logger> probe_logger;
vq::HostOnce<vq::Logger> prefixed_logger;
vq::HostOnce<vq::Regex> word_pattern;

// Searches only the kernels available on this processor, so a real kernel that cannot run here is
// refused with ValueError exactly as a misspelled name is.
vq::Sha256Kernel sha256_kernel_named(const std::string& name) {
  for (vq::Sha256Kernel kernel : vq::available_sha256_kernels()) {
    if (name == vq::kernel_name(kernel)) return kernel;
  }
  throw nb::value_error("SHA-256 kernel not available on this processor");
}

// The host's error handler name for lone surrogates: "replace" or "surrogatepass".
vq::LoneSurrogate lone_surrogate_named(const std::string& errors) {
  // Only the exact word "surrogatepass" selects kOwnBytes; any other string, a misspelled one
  // included, means the question mark and raises nothing.
  return errors == "surrogatepass" ? vq::LoneSurrogate::kOwnBytes : vq::LoneSurrogate::kQuestionMark;
}

// Each table property beside the interpreter's own one-character answer.
struct UnicodeProperty {
  const char* name;
  bool (*table)(char32_t);
  // Null in the rows of kTableOnlyProperties, so a loop that calls `host` must stay with
  // kHostProperties.
  bool (*host)(Py_UCS4);
};

// The captureless lambdas give each interpreter check a plain function pointer of one shape. Their
// bool return type turns any non-zero answer into true, without which the comparison with the
// table's bool could report a difference between two ways of saying yes.
const UnicodeProperty kHostProperties[] = {
    {"space", vq::is_space, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISSPACE(c); }},
    {"alpha", vq::is_alpha, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISALPHA(c); }},
    {"alnum", vq::is_alnum, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISALNUM(c); }},
    {"decimal", vq::is_decimal, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISDECIMAL(c); }},
    {"digit", vq::is_digit, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISDIGIT(c); }},
    {"lower", vq::is_lower, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISLOWER(c); }},
    {"upper", vq::is_upper, [](Py_UCS4 c) -> bool { return Py_UNICODE_ISUPPER(c); }},
};

// The properties with no one-character C API, compared from the host side.
const UnicodeProperty kTableOnlyProperties[] = {
    {"mark", vq::is_mark, nullptr},
    {"cased", vq::is_cased, nullptr},
    {"case_ignorable", vq::is_case_ignorable, nullptr},
    {"word", vq::is_word, nullptr},
};

// Up to 20 code points where the table and the interpreter's C API differ,
// as (what, code point).
nb::list unicode_table_mismatches() {
  nb::list mismatches;
  // The cap limits the list, not the scan: after 20 entries the remaining code points are still
  // compared but no longer recorded. One code point can take several entries, one for each
  // property that differs.
  auto report = [&](const char* what, char32_t c) {
    if (nb::len(mismatches) < 20) mismatches.append(nb::make_tuple(what, static_cast<uint32_t>(c)));
  };
  // Covers the whole code point range, the surrogates D800 to DFFF included, since a host string
  // can hold them on their own.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    for (const UnicodeProperty& property : kHostProperties) {
      if (property.table(c) != property.host(c)) report(property.name, c);
    }
    if (vq::simple_lower(c) != Py_UNICODE_TOLOWER(c)) report("simple_lower", c);
    if (vq::simple_upper(c) != Py_UNICODE_TOUPPER(c)) report("simple_upper", c);
  }
  return mismatches;
}

// Scans the full range for the one property whose name matches and returns at once. An unknown
// name raises ValueError instead of giving an empty list, which would look like a property that no
// character has.
nb::list code_points_where(const std::string& name) {
  nb::list found;
  for (const UnicodeProperty& property : kTableOnlyProperties) {
    if (name != property.name) continue;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (property.table(c)) found.append(static_cast<uint32_t>(c));
    }
    return found;
  }
  throw nb::value_error("no such property");
}

// Reads the steady clock, which is never set back, so an adjustment of the system time cannot
// distort a measurement or make it negative.
double nanoseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Nanoseconds per release and retake of the interpreter lock.
double lock_release_ns(size_t cycles) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cycles; ++i) {
    // The guard lives for one pass of the loop body: its constructor releases the lock and its
    // destructor takes it back, which makes one full cycle per pass. `cycles` must be above zero
    // for the quotient to be a finite number.
    nb::gil_scoped_release released;
  }
  return nanoseconds_since(start) / static_cast<double>(cycles);
}

// Nanoseconds per blank check of `text` (a scan of every code point when it
// is all white space), the lock released around each check or held.
double blank_check_ns(nb::handle text, size_t repeats, bool release) {
  // Taken once, before the clock starts and with the lock still held, so that neither the
  // conversion nor its cost falls inside the timed loop.
  const vq::StoredText stored = vq::stored_text(text);
  bool blank = true;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < repeats; ++i) {
    if (release) {
      nb::gil_scoped_release released;
      // The result is folded into `blank` in both branches, so the two timings cover the same work
      // apart from the lock.
      blank &= vq::is_blank(stored);
    } else {
      blank &= vq::is_blank(stored);
    }
  }
  const double elapsed = nanoseconds_since(start);
  // Checked after the loop, outside the measured time. A text with a visible character could end
  // the scan early, and its figure would not stand for a full pass over the text.
  if (!blank) throw nb::value_error("the text must be blank");
  return elapsed / static_cast<double>(repeats);
}

// A class with replaceable steps, to show the dispatcher: `run` measures a
// text, checks it and labels the measure, each a step. The C++ steps count
// their calls, so a test sees which way each step ran.
struct Pipeline {};
// Shared by all Pipeline objects and never reset, so a test has to compare the value before and
// after a run rather than expect an absolute number.
size_t native_step_calls = 0;

// One and a half times the length: a text of 4 characters measures 6.0. Each C++ step ignores its
// first argument, the instance, because Pipeline has no state.
double measure(nb::handle, nb::handle text) {
  ++native_step_calls;
  return static_cast<double>(nb::len(text)) * 1.5;
}
// The limit is exclusive: a length of 3 passes and a length of 2 does not.
bool check(nb::handle, nb::handle text) {
  ++native_step_calls;
  return nb::len(text) > 2;
}
nb::object label(nb::handle, double score) {
  ++native_step_calls;
  return nb::str("score {}").format(score);
}

// Each step ties the Python name under which it can be replaced to its C++ function. The third
// member turns a host object into the step's C++ result type; kLabel needs none, as its result is
// a host object already.
constexpr vq::ReplaceableStep<double(nb::handle)> kMeasure{"_measure", measure, vq::as_double};
constexpr vq::ReplaceableStep<bool(nb::handle)> kCheck{"_check", check, vq::truthy};
constexpr vq::ReplaceableStep<nb::object(double)> kLabel{"_label", label};
vq::HostOnce<vq::ReplaceableMethods> pipeline_steps;

nb::tuple run_pipeline(nb::handle self, nb::handle text) {
  // Obtained once per run, so the three steps and the as_built() answer in the result all come
  // from the same StepCalls.
  const vq::StepCalls steps = pipeline_steps->calls(self);
  // Measure and check run as separate statements because C++ does not fix the order in which
  // function arguments are evaluated, and label needs the score first. With the C++ steps, "abcd"
  // gives 6.0, True and "score 6.0".
  const double score = steps(kMeasure, text);
  const bool long_enough = steps(kCheck, text);
  return nb::make_tuple(score, long_enough, steps(kLabel, score), steps.as_built());
}

// Picks the kind of error for a name the module lacks. Any string other than the two tested here,
// "name_error" included, selects name_error.
vq::ModuleGlobals globals_of(nb::handle module, const std::string& missing) {
  using Missing = vq::ModuleGlobals::Missing;
  if (missing == "key_error") return {module, Missing::key_error};
  if (missing == "attribute_error") return {module, Missing::attribute_error};
  return {module, Missing::name_error};
}
}  // namespace

// A helper is bound by its address where nanobind can convert its arguments and result. A lambda
// stands between where a C++ type such as Text, Sha256Kernel or LoneSurrogate must first be made
// from a host value or turned back into one.
VQ_MODULE(_vq_common_probe, m) {
  vq::register_coroutine_types(m);

  m.def("round_to", &vq::round_to);
  m.def("format_fixed", &vq::format_fixed);
  m.def("format_percent", &vq::format_percent);
  // The order the host's sum() takes (None) or the one named.
  m.def("float_sum", [](const std::vector<double>& values, std::optional<bool> compensated) {
    vq::FloatSum sum = compensated ? vq::FloatSum(*compensated ? vq::SumOrder::compensated : vq::SumOrder::plain)
                                   : vq::FloatSum();
    // Added one by one in list order, because floating-point rounding makes the total depend on
    // the order of the terms.
    for (double value : values) sum.add(value);
    return sum.value();
  }, nb::arg("values"), nb::arg("compensated").none() = nb::none());

  // Converts to the C++ text type and back, so any difference from the argument is a loss in one
  // of the two conversions.
  m.def("text_round_trip", [](nb::handle s) { return vq::from_text(vq::to_text(s)); });
  m.def("text_length", [](nb::handle s) { return vq::to_text(s).size(); });
  m.def("encode_utf8", [](nb::handle s, const std::string& errors) {
    std::string bytes = vq::encode_utf8(vq::stored_text(s), lone_surrogate_named(errors));
    // The explicit size keeps zero bytes inside the result; a bare pointer would end it at the
    // first one.
    return nb::bytes(bytes.data(), bytes.size());
  });
  m.def("decode_utf8_replace",
        [](nb::bytes b) { return vq::from_text(vq::decode_utf8_replace({b.c_str(), b.size()})); });
  m.def("strip", [](nb::handle s) {
    vq::Text text = vq::to_text(s);
    return vq::from_text(vq::strip(text));
  });
  m.def("space_code_points", [] {
    nb::list spaces;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (vq::is_space(c)) spaces.append(static_cast<uint32_t>(c));
    }
    return spaces;
  });
  m.def("unicode_table_mismatches", &unicode_table_mismatches);
  m.def("code_points_where", &code_points_where);
  m.def("lower", [](nb::handle s) { return vq::from_text(vq::lower(vq::to_text(s))); });
  m.def("unicode_version", &vq::unicode_version);
  m.def("is_blank", [](nb::handle s) { return vq::is_blank(vq::stored_text(s)); });
  m.def("lock_release_ns", &lock_release_ns);
  m.def("blank_check_ns", &blank_check_ns);
  m.attr("UNLOCKED_FROM") = vq::kUnlockedFrom;
  m.def("lock_held_during_work", [](size_t work_size) {
    // The work itself asks whether its thread holds the interpreter lock, so the answer describes
    // the moment it ran. PyGILState_Check may be called without the lock, unlike nearly all of the
    // Python C API. Tests can choose `work_size` around UNLOCKED_FROM to see both sides.
    return vq::unlocked_if_long(work_size, [] { return PyGILState_Check() == 1; });
  });
  m.def("substring", &vq::substring);
  // nanobind refuses None for an argument that is not marked with none(), so the mark is what lets
  // None reach the helper.
  m.def("lower_text", [](nb::handle value) { return vq::from_text(vq::lower_text(value)); }, nb::arg().none());
  m.def("is_blank_value", &vq::is_blank_value, nb::arg().none());
  m.def("text_fingerprint", [](nb::handle s) { return vq::text_fingerprint(s); });
  // Lists the names that sha256_hex and text_sha256_hex accept: sha256_kernel_named walks the same
  // kernels and compares the same kernel_name.
  m.def("sha256_kernels", [] {
    nb::list names;
    for (vq::Sha256Kernel kernel : vq::available_sha256_kernels()) names.append(vq::kernel_name(kernel));
    return names;
  });
  // Each kernel on its own, so that the tests hold every one of them to hashlib.
  m.def("sha256_hex", [](nb::bytes data, const std::string& kernel) {
    return vq::hex_digits(vq::sha256({data.c_str(), data.size()}, sha256_kernel_named(kernel)));
  });
  m.def("text_sha256_hex", [](nb::handle s, const std::string& errors, const std::string& kernel) {
    return vq::hex_digits(vq::text_sha256(s, lone_surrogate_named(errors), sha256_kernel_named(kernel)));
  });

  // The required field comes first because a dataclass refuses a field without a default after one
  // that has a default. The float can be shared between records since it is immutable, while the
  // list needs a factory.
  vq::define_record(m, "SampleRecord",
                    {vq::Field::required("name", "str"),
                     vq::Field::with_default("score", "float", nb::float_(0.0)),
                     vq::Field::empty_list("tags", "list[str]")},
                    "A record used by the helper tests.");
  vq::define_record(m, "ContainerRecord",
                    {vq::Field::empty_list("items", "list[str]"), vq::Field::empty_dict("extras", "dict[str, Any]"),
                     vq::Field::empty_set("seen", "set[str]")},
                    "A record whose fields each start as a new empty container.");

  m.def("truthy", &vq::truthy, nb::arg("value").none());
  m.def("at_least", &vq::at_least);
  m.def("contains", &vq::contains);
  m.def("dict_lookup", [](nb::dict dict, nb::handle key) {
    nb::object value = vq::dict_lookup(dict, key);
    // The flag tells a missing key from a key stored with None: the first gives (False, None), the
    // second (True, None). An invalid object must not go into the tuple, hence the separate
    // branch.
    return value.is_valid() ? nb::make_tuple(true, value) : nb::make_tuple(false, nb::none());
  });
  m.def("as_double", &vq::as_double);
  m.def("time_now", &vq::time_now);
  m.def("wall_clock", &vq::wall_clock);
  m.def("module_global", [](nb::handle module, const char* name, const std::string& missing) {
    return globals_of(module, missing).get(name);
  });
  m.def("module_number", [](nb::handle module, const char* name, const std::string& missing) {
    const vq::ModuleNumber number = globals_of(module, missing).number(name);
    return nb::make_tuple(number.value, number.text());
  });
  m.def("host_module", &vq::host_module);
  m.def("host_attr", &vq::host_attr);
  m.def("builtin", &vq::builtin);
  m.def("sibling_name", [](nb::handle module, const char* relative) { return vq::sibling_name(module, relative); });
  m.def("import_optional", [](const char* module, std::vector<std::string> names) {
    // The helper takes its names as a braced list, whose length is fixed in the source, so each
    // supported length of zero, one or two has its own call. The pointers from c_str() stay valid
    // because `names` lives until the function returns.
    std::optional<std::vector<nb::object>> found;
    if (names.empty()) found = vq::import_optional(module);
    if (names.size() == 1) found = vq::import_optional(module, {names[0].c_str()});
    if (names.size() == 2) found = vq::import_optional(module, {names[0].c_str(), names[1].c_str()});
    return found;
  });
  m.def("raise_message", [](nb::handle type, const char* message) { vq::raise_error(type.ptr(), message); });
  m.def("raise_object", [](nb::handle type, nb::handle message) { vq::raise_error(type.ptr(), message); },
        nb::arg(), nb::arg().none());
  // Fills one format from a host object, a size_t and a string literal, so a single call covers
  // three kinds of argument.
  m.def("raise_formatted", [](nb::handle type, const char* format, nb::handle value, size_t count) {
    vq::raise_error(type.ptr(), format, value, count, "literal");
  });
  m.def("as_dict", [](nb::handle value, const char* what) { return vq::as_dict(value, what); }, nb::arg().none(),
        nb::arg());
  m.def("unpack", [](nb::handle value, size_t count) { return vq::unpack(value, count); }, nb::arg().none(),
        nb::arg());
  vq::define_function(m, "documented", [](int value) { return value; }, "Returns its argument.");
  m.def("steal_or_raise_float", [](nb::handle value) {
    // PyNumber_Float returns a new reference, or null with the Python error set. steal_or_raise
    // takes over the reference without adding another, or throws the pending error.
    return vq::steal_or_raise<nb::float_>(PyNumber_Float(value.ptr()));
  });

  m.def("recovering", [](nb::handle work) {
    // The handler looks at neither the type nor the message of the error; its string simply takes
    // the place of the result of `work`.
    return vq::on_exception([&] { return nb::object(work()); },
                            [](nb::python_error&) -> nb::object { return nb::str("recovered"); });
  });
  m.def("recovered_cpp_error", [](const std::string& kind) {
    // The handler accepts only nb::python_error, while the body throws C++ exceptions. The
    // returned pair therefore shows which host exception type and message each C++ error was
    // translated to.
    return vq::on_exception(
        [&]() -> nb::object {
          if (kind == "length") throw std::length_error("vector::reserve");
          if (kind == "memory") throw std::bad_alloc();
          throw nb::type_error("refused");
        },
        [](nb::python_error& error) -> nb::object {
          return nb::make_tuple(nb::handle(error.type()).attr("__name__"), nb::str(error.value()));
        });
  });

  // The holders are filled during module loading, before a caller can reach the functions that use
  // them through `->`.
  probe_logger.get([&] { return vq::Logger(m); });
  m.def("log_warning", [](nb::str fmt_arg, nb::handle value) {
    // The temporary std::string lives until the end of the full expression, so its c_str() stays
    // valid for the whole logging call.
    probe_logger->warning(nb::cast<std::string>(fmt_arg).c_str(), value);
  });
  prefixed_logger.get([&] { return vq::Logger(m, "[Probe] "); });
  m.def("log_warning_prefixed", [](nb::str fmt_arg, nb::handle value) {
    prefixed_logger->warning(nb::cast<std::string>(fmt_arg).c_str(), value);
  });
  m.def("log_debug_attribute", [](nb::handle owner, const char* name) {
    // In nanobind, attr(name) builds an accessor and fetches nothing until it is converted to an
    // object or otherwise used.
    probe_logger->debug("%s", owner.attr(name));
  });

  // Finds whole words: for "ab cd", word_spans returns (0, 2) and (3, 5), with the end exclusive.
  word_pattern.get([] { return vq::Regex(R"(\b\w+\b)", vq::kIgnoreCase); });
  m.def("word_spans", [](nb::handle s) {
    nb::list out;
    for (const vq::Span& span : word_pattern->find_spans(s)) out.append(nb::make_tuple(span.start, span.end));
    return out;
  });

  // A coroutine that awaits `awaitable` and returns (prefix, its result).
  m.def("await_and_pair", [](nb::object prefix, nb::object awaitable) {
    return vq::make_coroutine(
        [prefix, awaitable]() {
          return vq::Step::await(awaitable, [prefix](nb::object result) {
            return vq::Step::done(nb::make_tuple(prefix, result));
          });
        },
        "await_and_pair");
  });
  m.def("returning", [](nb::object value) {
    return vq::make_coroutine([value]() { return vq::Step::done(value); }, "returning");
  }, nb::arg("value").none());
  m.def("raising", [](nb::str message) {
    return vq::make_coroutine(
        [message]() -> vq::Step { throw nb::value_error(nb::cast<std::string>(message).c_str()); },
        "raising");
  });

  // StopIteration is how a host coroutine reports its return value, so one raised by the body
  // could pass for a normal end. Python's own coroutines turn it into a RuntimeError for that
  // reason.
  m.def("raising_stop_iteration", []() {
    return vq::make_coroutine(
        []() -> vq::Step { vq::raise_error(PyExc_StopIteration, "leaked"); },
        "raising_stop_iteration");
  });

  // Builds a new prefilter from the patterns' sources on each call. A row is the position of a
  // pattern in `compiled_patterns`.
  m.def("prefilter_rows", [](nb::handle compiled_patterns, nb::handle text) {
    return vq::LiteralPrefilter(vq::host_pattern_sources(compiled_patterns)).candidates(text);
  });
  m.def("prefilter_filters", [](nb::handle compiled_patterns) {
    const vq::LiteralPrefilter prefilter(vq::host_pattern_sources(compiled_patterns));
    std::vector<bool> filtered;
    for (size_t row = 0; row < prefilter.size(); ++row) filtered.push_back(prefilter.filters(row));
    return filtered;
  });
  // Per row: None when its matches may begin anywhere, else the positions
  // where they may begin (empty when it cannot match).
  m.def("prefilter_starts", [](nb::handle compiled_patterns, nb::handle text) {
    nb::list rows;
    for (const auto& starts : vq::LiteralPrefilter(vq::host_pattern_sources(compiled_patterns)).starts(text)) {
      rows.append(starts.anywhere ? nb::none() : nb::cast(starts.at));
    }
    return rows;
  });
  // Per row, len(findall(text)) as a prefiltered table counts it.
  m.def("prefiltered_counts", [](nb::handle compiled_patterns, nb::handle text) {
    // The patterns are walked here for their sources and again in the loop below, so the argument
    // must be a collection that can be iterated twice, not a one-shot iterator.
    const vq::LiteralPrefilter prefilter(vq::host_pattern_sources(compiled_patterns));
    const std::vector<vq::LiteralPrefilter::Starts> starts = prefilter.starts(text);
    std::vector<size_t> counts;
    size_t row = 0;
    for (nb::handle compiled : compiled_patterns) {
      const vq::Regex regex(compiled.attr("pattern"), nb::cast<int>(compiled.attr("flags")));
      // `row` advances in step with the patterns, pairing each with its own entry in `starts`;
      // both walks must give the same order.
      const auto& at = starts[row++];
      // Without known starts the count is a plain findall. Otherwise only the listed positions are
      // tried, and an empty list gives 0 without any call to the host's matcher.
      counts.push_back(at.anywhere ? regex.count(text) : regex.count_from(text, at.at));
    }
    return counts;
  });
  m.def("literal_starts", [](std::vector<nb::str> literals, nb::handle text) {
    std::vector<vq::Text> texts;
    for (const nb::str& literal : literals) texts.push_back(vq::to_text(literal));
    // Sized in advance, so a literal that does not occur keeps an empty list and each result stays
    // at the index of its literal.
    std::vector<std::vector<size_t>> starts(texts.size());
    const vq::MultiLiteralSearch search(texts, vq::MultiLiteralSearch::Case::kHostIgnoreCase);
    for (const auto& occurrence : search.occurrences(vq::stored_text(text))) {
      starts[occurrence.literal].push_back(occurrence.start);
    }
    return starts;
  });
  m.def("literals_occurring", [](std::vector<nb::str> literals, nb::handle text, bool ignore_case) {
    std::vector<vq::Text> texts;
    for (const nb::str& literal : literals) texts.push_back(vq::to_text(literal));
    return vq::MultiLiteralSearch(texts, ignore_case ? vq::MultiLiteralSearch::Case::kHostIgnoreCase
                                                     : vq::MultiLiteralSearch::Case::kExact)
        .occurring(vq::stored_text(text));
  });
  m.def("host_case_class", [](uint32_t c) { return static_cast<uint32_t>(vq::case_classes().root(c)); });

  m.def("bind_signature", [](std::string qualname, std::string signature, nb::tuple args, nb::dict kwargs) {
    // The arguments arrive as an ordinary tuple and dict; borrow changes only their C++ type and
    // copies nothing.
    return vq::CallShape::of(qualname, signature).bind(nb::borrow<nb::args>(args), nb::borrow<nb::kwargs>(kwargs));
  });

  nb::class_<Doubler> doubler(m, "Doubler");
  doubler.def(nb::init<>());
  vq::add_async_method(
      doubler, "Doubler.double_later", "(self, value: int) -> int",
      [](nb::handle, const vq::Arguments& arguments) { return vq::Step::done(arguments[0] * nb::int_(2)); },
      "Twice the value, once awaited.");
  vq::add_async_method(
      doubler, "Doubler.scale_later", "(self, value: int, *, factor: int | None = None) -> int",
      [](nb::handle, const vq::Arguments& arguments) {
        // A factor left out arrives as the signature's None and becomes 3, as does an explicit
        // None; 0 is kept. So 5 gives 15, and 5 with factor=2 gives 10.
        nb::object factor = arguments[1].is_none() ? nb::int_(3) : arguments[1];
        return vq::Step::done(arguments[0] * factor);
      },
      "The value times `factor` (3 unless given), once awaited.");
  vq::add_async_method(doubler, "Doubler.echo_later", nullptr, [](nb::handle, const vq::Arguments& arguments) {
    return vq::Step::done(nb::make_tuple(arguments[0], arguments[1]));
  });
  vq::add_async_method(doubler, "Doubler.pass_on",
                       {"(self, value, **kwargs)", "(self, value: int, *, factor: int = 2, **kwargs: int) -> tuple"},
                       [](nb::handle, const vq::Arguments& arguments) {
                         return vq::Step::done(nb::make_tuple(arguments[0], arguments[1]));
                       });

  // Functions whose parameters are written once, in their signature.
  vq::def<"def scaled(value: float, factor: float = 2.5, *, label: str | None = None) -> str">(
      m, [](double value, double factor, nb::handle label) {
        // Without a label the text starts with "x": scaled(2.0) multiplies by the default 2.5 and
        // gives "x=5.0".
        return nb::str("{}={}").format(label.is_none() ? nb::str("x") : label, value * factor);
      });
  vq::def<"def kind_of(value: str) -> str">(m, [](nb::handle value) { return nb::str(vq::host_type_name(value)); });
  // Has the same body as kind_of, so any difference in how the two treat None comes from
  // none_refused() alone.
  vq::def<"def kind_of_refusing_none(value: str) -> str">(
      m, [](nb::handle value) { return nb::str(vq::host_type_name(value)); }, vq::none_refused());
  vq::define_function<"def gathered(first: int, *rest: int, flag: bool = False, **named: int) -> tuple">(
      m, [](nb::handle first, nb::args rest, bool flag, nb::kwargs named) { return nb::make_tuple(first, rest, flag, named); },
      "Its arguments as bound.");
  // dynamic_attr gives each instance a __dict__, so a step can be replaced on a single object as
  // well as in a subclass.
  nb::class_<Pipeline> pipeline(m, "Pipeline", nb::dynamic_attr());
  pipeline.def(nb::init<>()).def("run", &run_pipeline);
  vq::add_step_method(pipeline, kMeasure, nb::arg("text").none());
  vq::add_static_step(pipeline, kCheck, nb::arg("text").none());
  vq::add_step_method(pipeline, kLabel, nb::arg("score"));
  // Must follow the step definitions above: ReplaceableMethods looks each name up on the class,
  // raises AttributeError for a missing one, and keeps what it finds as the built method to
  // compare with later.
  pipeline_steps.get([&] { return vq::ReplaceableMethods::of(pipeline, kMeasure, kCheck, kLabel); });
  m.def("native_step_calls", [] { return native_step_calls; });

  nb::class_<Counter> counter(m, "Counter");
  // Both defaults live in the signatures, not in the C++ struct: Counter().add() starts at 0, adds
  // 1 and returns 1.
  vq::def<"def __init__(self, start: int = 0) -> None">(counter, nb::init<long long>());
  vq::def<"def add(self, amount: int = 1) -> int">(counter, &Counter::add, "Adds `amount`; the new count.");
}
