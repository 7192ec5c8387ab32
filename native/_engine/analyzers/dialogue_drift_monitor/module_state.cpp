#include <vector>

#include "_engine/analyzers/dialogue_drift_monitor/dialogue_drift_monitor.h"
#include "_engine/analyzers/dialogue_drift_monitor/phrase_tables.h"
#include "common/regex.h"

namespace vq::drift {

namespace {
ModuleState* g_state = nullptr;
}  // namespace

ModuleState::ModuleState(nb::module_ loaded)
    : module(std::move(loaded)),
      logger(kModuleName),
      asyncio(nb::module_::import_("asyncio")),
      deque(nb::module_::import_("collections").attr("deque")),
      defaultdict(nb::module_::import_("collections").attr("defaultdict")) {}

ModuleState& create_module_state(nb::module_ module) {
  g_state = new ModuleState(std::move(module));
  return *g_state;
}

ModuleState& module_state() { return *g_state; }

void compile_phrase_tables(ModuleState& state) {
  // The compiled rows outlive every tracker; vq::Regex keeps its pattern for
  // the life of the process, so the table vector is kept alongside.
  static auto* compiled = new std::vector<Regex>();
  for (size_t t = 0; t < kPhraseTables.size(); ++t) {
    const PhraseTable& table = kPhraseTables[t];
    nb::list patterns;
    for (const PhraseRow& row : table.rows) {
      compiled->emplace_back(row.pattern, row.flags);
      patterns.append(compiled->back().pattern());
    }
    state.phrase_tables[t] = nb::tuple(patterns);
    state.module.attr(table.name) = state.phrase_tables[t];
  }
  nb::list all_rows;
  for (const nb::object& table : state.phrase_tables) all_rows.extend(table);
  state.phrase_prefilter = new LiteralPrefilter(host_pattern_sources(all_rows));
}

std::array<Py_ssize_t, 4> count_phrase_tables(nb::handle text) {
  const ModuleState& state = module_state();
  const std::vector<bool> may_match = state.phrase_prefilter->candidates(text);
  std::array<Py_ssize_t, 4> counts{};
  size_t row = 0;
  for (size_t t = 0; t < state.phrase_tables.size(); ++t) {
    for (nb::handle pattern : state.phrase_tables[t]) {
      if (may_match[row++] && !pattern.attr("search")(text).is_none()) ++counts[t];
    }
  }
  return counts;
}

}  // namespace vq::drift
