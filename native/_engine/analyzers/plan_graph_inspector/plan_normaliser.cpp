/*
 * Turns a loosely shaped plan into a list of uniform node maps, two flags and a summary text. The
 * plan's outer shape is settled first, then each map in the node list is rebuilt by lookups that
 * try alternative keys in order of preference. An invalid object stands for "not found"
 * throughout, which keeps an absent key apart from one that holds None.
 */
#include "_engine/analyzers/plan_graph_inspector/plan_normaliser.h"

#include <initializer_list>
#include <string>

#include "common/host_ops.h"

namespace vq::plan_graph {

namespace {

// The value under `key`, or an invalid object when the key is absent. Read
// from the map's own storage, as the host's dict.get does for subclasses too.
// Held, not borrowed: a truth test runs the caller's code, which may drop the
// map's reference.
nb::object entry(nb::handle map, const char* key) { return dict_lookup(map, nb::str(key)); }

nb::object first_present(nb::handle map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (nb::object value = entry(map, key); value.is_valid()) return value;
  }
  return nb::object();
}

nb::object first_truthy(nb::handle map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (nb::object value = entry(map, key); value.is_valid() && truthy(value)) return value;
  }
  return nb::object();
}

nb::str text_or_empty(nb::handle value) { return value.is_valid() ? nb::str(value) : nb::str(""); }

nb::list dependencies_of(nb::handle node) {
  if (nb::object listed = entry(node, "depends_on"); listed.is_valid()) return nb::list(listed);
  // An empty or None "deps" falls through to the empty list, unlike "depends_on", whose mere
  // presence decides.
  if (nb::object deps = first_truthy(node, {"deps"}); deps.is_valid()) return nb::list(deps);
  return nb::list();
}

nb::dict normalise_node(nb::handle node, size_t index) {
  nb::dict normalised;
  nb::object id = entry(node, "id");
  // A present id is turned into text whatever its type, so 1 becomes "1" and None becomes "None".
  normalised["id"] = id.is_valid() ? nb::str(id) : nb::str(("n" + std::to_string(index)).c_str());
  normalised["name"] = text_or_empty(first_truthy(node, {"name", "tool"}));
  nb::object args = first_present(node, {"args", "arguments", "input"});
  normalised["args"] = args.is_valid() ? args : nb::object(nb::dict());
  normalised["depends_on"] = dependencies_of(node);
  nb::object wave = entry(node, "wave");
  // An absent wave is stored as None, which order_of later replaces with the node's position.
  normalised["wave"] = wave.is_valid() ? wave : nb::none();
  return normalised;
}

}  // namespace

nb::tuple normalise_plan(nb::handle plan) {
  nb::object raw_nodes = nb::list();
  bool atomic = false;
  bool parallel = false;
  nb::str summary("");

  if (PyDict_Check(plan.ptr())) {
    if (nb::object listed = first_truthy(plan, {"nodes", "steps", "calls"}); listed.is_valid()) {
      raw_nodes = listed;
    }
    // Validity alone answers the question, since first_truthy returns a valid object only for a
    // true value.
    atomic = first_truthy(plan, {"atomic", "no_inspect", "atomically"}).is_valid();
    parallel = first_truthy(plan, {"parallel", "concurrent"}).is_valid();
    summary = text_or_empty(first_truthy(plan, {"summary", "description"}));
  } else if (PyList_Check(plan.ptr()) || PyTuple_Check(plan.ptr())) {
    raw_nodes = nb::list(plan);
  }

  nb::list nodes;
  size_t index = 0;
  for (nb::handle raw : raw_nodes) {
    if (PyDict_Check(raw.ptr())) nodes.append(normalise_node(raw, index));
    // Counts skipped entries too: in [map, 5, map] without ids, the maps become "n0" and "n2".
    ++index;
  }
  // analyze_plan reads these four by index, so their order is fixed.
  return nb::make_tuple(nodes, nb::bool_(atomic), nb::bool_(parallel), summary);
}

}  // namespace vq::plan_graph
