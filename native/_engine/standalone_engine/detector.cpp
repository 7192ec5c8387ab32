#include "_engine/standalone_engine/detector.h"

#include <optional>
#include <string_view>

#include "_engine/standalone_engine/module_state.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/imports.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/unlocked.h"

namespace vq::standalone {

// The phrase words in `text.lower()`, found on first use and then kept, so
// that the parts of one scan that need them share one lower-casing and one
// search. Holds `text` without a reference: it lives as long as the
// caller's call.
class LowerCaseWords {
 public:
  LowerCaseWords(const PhraseWords& phrase_words, nb::handle text) : phrase_words_(phrase_words), text_(text) {}
  LowerCaseWords(const LowerCaseWords&) = delete;
  LowerCaseWords& operator=(const LowerCaseWords&) = delete;

  // Needs the interpreter lock; lets go of it while searching a long text.
  const PhraseWords::Present& get() {
    if (!ready_) {
      const Text lowered = lower_text(text_);
      present_ = unlocked_if_long(lowered.size(), [&] { return phrase_words_.words_of(lowered); });
      ready_ = true;
    }
    return present_;
  }

 private:
  const PhraseWords& phrase_words_;
  nb::handle text_;
  bool ready_ = false;
  PhraseWords::Present present_;
};

namespace {

// `{**entry}`: a shallow copy of a mapping. Taken after the entry's own key
// was read, so an entry that is no map fails first where that read fails.
nb::dict copy_map(nb::handle entry) {
  nb::dict copy;
  unpack_into(copy, entry);
  return copy;
}

// `entry[key]`, read from the table's own entry: KeyError when a map lacks
// the key, and the TypeError of indexing with text for a list, a string or
// a value that cannot be indexed at all.
nb::object entry_item(nb::handle entry, const char* key) { return entry[key]; }

// `map[key]`, with the host's KeyError when the key is absent.
nb::object item(const nb::dict& map, nb::handle key) {
  nb::object value = dict_lookup(map, key);
  if (!value.is_valid()) {
    raise_error(PyExc_KeyError, key);
  }
  return value;
}

nb::object item(const nb::dict& map, const char* key) { return item(map, nb::str(key)); }

// The key that every scan reads from every pattern, made once.
HostCache category_key_cache;

nb::handle category_key() {
  return category_key_cache.get([] { return nb::object(nb::str("category")); });
}

HostCache regex_error_cache;

nb::handle regex_error_type() {
  return regex_error_cache.get([] { return host_attr("re", "error"); });
}

// `re.compile(pattern, re.IGNORECASE)`, or nothing after the warning when
// the host refuses the pattern's syntax.
std::optional<Regex> compile_or_warn(nb::handle pattern) {
  std::optional<Regex> compiled;
  nb::object problem;
  try {
    compiled.emplace(pattern, kIgnoreCase);
  } catch (nb::python_error& error) {
    if (!error.matches(regex_error_type())) throw;
    problem = nb::str(error.value());
  }
  if (problem.is_valid()) state().logger.warning("Pattern compile error (%s): %s", pattern, problem);
  return compiled;
}

// The prefilter's view of a pattern. A pattern that is not text gets an
// empty source, which requires no literal, so the host decides it at every
// scan and raises whatever it raises.
PatternSource prefilter_source(const Regex& regex) {
  nb::object pattern = regex.pattern().attr("pattern");
  if (!PyUnicode_Check(pattern.ptr())) return PatternSource{};
  return PatternSource{to_text(pattern), nb::cast<int>(regex.pattern().attr("flags"))};
}

// Records keyed by category in first-hit order; the host dict compares
// category values as the host does.
class RecordsByCategory {
 public:
  nb::object find(nb::handle category) const { return dict_lookup(records_, category); }
  void add(nb::handle category, nb::dict record) { records_[category] = record; }
  void remove(nb::handle category) {
    if (PyDict_DelItem(records_.ptr(), category.ptr()) < 0) throw nb::python_error();
  }
  nb::list in_order() const { return nb::list(records_.values()); }

 private:
  nb::dict records_;
};

}  // namespace

nb::object suppressed_categories(nb::handle source_type) {
  const ModuleState& s = state();
  return contains(s.external_contexts, source_type) ? s.suppress_for_external : s.no_suppression;
}

CommunityDetector::CommunityDetector() {
  compile_patterns();
  const std::vector<std::vector<Text>> phrases = collect_fingerprints();
  std::vector<Text> role_words;
  for (std::string_view role : kRoleWords) role_words.emplace_back(role.begin(), role.end());
  phrase_words_ = std::make_unique<const PhraseWords>(role_words, phrases);
}

void CommunityDetector::compile_patterns() {
  std::vector<PatternSource> sources;
  for (nb::handle entry : state().globals.get("get_all_patterns")()) {
    std::optional<Regex> regex = compile_or_warn(entry_item(entry, "pattern"));
    if (!regex) continue;
    nb::dict map = copy_map(entry);
    map["_re"] = regex->pattern();
    sources.push_back(prefilter_source(*regex));
    patterns_.push_back({map, std::move(*regex)});
    compiled_list_.append(map);
  }
  prefilter_ = std::make_unique<const LiteralPrefilter>(sources);
}

std::vector<std::vector<Text>> CommunityDetector::collect_fingerprints() {
  std::vector<std::vector<Text>> phrases;
  for (nb::handle entry : state().globals.get("get_semantic_fingerprints")()) {
    std::vector<Text> words = distinct_words(lower_text(entry_item(entry, "text")));
    nb::dict map = copy_map(entry);
    nb::set host_words;
    for (const Text& word : words) host_words.add(from_text(word));
    map["_words"] = host_words;
    phrases.push_back(std::move(words));
    fingerprint_maps_.push_back(map);
    fingerprint_list_.append(map);
  }
  return phrases;
}

nb::list CommunityDetector::regex_layer(nb::handle text) const {
  LowerCaseWords words(*phrase_words_, text);
  return regex_records(text, words);
}

nb::list CommunityDetector::fingerprint_layer(nb::handle text) const {
  LowerCaseWords words(*phrase_words_, text);
  return fingerprint_records(words);
}

nb::list CommunityDetector::regex_records(nb::handle text, LowerCaseWords& words) const {
  // Anything but text goes to every pattern, so the host's own error is raised.
  const std::vector<LiteralPrefilter::Starts> starts =
      PyUnicode_Check(text.ptr()) ? prefilter_->starts(text)
                                  : std::vector<LiteralPrefilter::Starts>(patterns_.size(), {.anywhere = true});
  RecordsByCategory records;
  for (size_t row = 0; row < patterns_.size(); ++row) {
    const Pattern& pattern = patterns_[row];
    nb::object category = item(pattern.map, category_key());
    const size_t hits = starts[row].anywhere ? pattern.regex.count(text) : pattern.regex.count_from(text, starts[row].at);
    if (hits == 0) continue;
    nb::object record = records.find(category);
    if (record.is_valid()) {
      record["count"] = record["count"] + nb::int_(hits);
      continue;
    }
    nb::dict fresh;
    fresh["category"] = category;
    fresh["layer"] = "regex";
    fresh["pattern"] = item(pattern.map, "pattern");
    fresh["severity"] = item(pattern.map, "severity");
    fresh["weight"] = item(pattern.map, "weight");
    fresh["count"] = nb::int_(hits);
    records.add(category, fresh);
  }
  nb::str role_category(kRoleHijacking);
  // A role word is a whole word of the lower-cased text, a maximal run of
  // word characters, which is what host `\b` on both sides of the word asks.
  if (records.find(role_category).is_valid() && phrase_words_->names_teaching_role(words.get())) {
    records.remove(role_category);
  }
  return records.in_order();
}

nb::list CommunityDetector::fingerprint_records(LowerCaseWords& words) const {
  const PhraseWords::Present& present = words.get();
  RecordsByCategory records;
  for (size_t i = 0; i < fingerprint_maps_.size(); ++i) {
    if (!phrase_words_->fingerprint_matches(i, present)) continue;
    const nb::dict& map = fingerprint_maps_[i];
    nb::object category = item(map, category_key());
    if (records.find(category).is_valid()) continue;
    nb::dict fresh;
    fresh["category"] = category;
    fresh["layer"] = "fingerprint";
    fresh["fingerprint"] = item(map, "text");
    fresh["severity"] = item(map, "severity");
    fresh["weight"] = item(map, "weight");
    fresh["count"] = nb::int_(1);
    records.add(category, fresh);
  }
  return records.in_order();
}

nb::list CommunityDetector::scan(nb::handle text, nb::handle source_type) const {
  LowerCaseWords words(*phrase_words_, text);
  nb::list found = regex_records(text, words);
  for (nb::handle record : fingerprint_records(words)) found.append(record);
  nb::object suppressed = suppressed_categories(source_type);
  if (nb::len(suppressed) == 0) return found;
  nb::list kept;
  for (nb::handle record : found) {
    if (!contains(suppressed, record["category"])) kept.append(record);
  }
  return kept;
}

}  // namespace vq::standalone
