// How a signature is made: the argument value is flattened to one text, the
// tool name prefix is put before it, the whole is lower-cased, and then the
// placeholder table, the binary folds, the port and number rules, the
// operator split and the whitespace collapse run over it in that order.
// Lower-casing first is what keeps the placeholder names upper case: no
// later pattern can take them for literals.
#include "_engine/analyzers/call_contour_memory/normalizer.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "_engine/analyzers/call_contour_memory/normalizer_rules.h"
#include "_engine/analyzers/call_contour_memory/shingles.h"
#include "common/host_cache.h"
#include "common/host_ops.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/imports.h"

namespace vq::call_contour {

namespace {

struct Rewrite {
  Regex pattern;
  nb::str replacement;
};

// A rewrite applied by its pattern's text, through the host's pattern cache.
struct RewriteByText {
  nb::str pattern;
  nb::str replacement;
};

// The module's tables, built while it loads and kept for the life of the
// process (common/host_cache.h).
struct Tables {
  std::vector<Rewrite> placeholders;
  std::vector<Rewrite> binary_folds;
  Rewrite port;
  Rewrite number;
  nb::object shell_arg_keys;
  nb::object shell_wrappers;
  nb::object re_sub;
  RewriteByText operator_split;
  RewriteByText whitespace_run;
};

HostOnce<Tables> tables;

Rewrite make_rewrite(const RewriteRule& rule) { return Rewrite{Regex(rule.pattern), nb::str(rule.replacement)}; }

RewriteByText by_text(const RewriteRule& rule) {
  return RewriteByText{nb::str(rule.pattern), nb::str(rule.replacement)};
}

nb::list rewrites_as_pairs(const std::vector<Rewrite>& rewrites) {
  nb::list pairs;
  for (const Rewrite& rewrite : rewrites) {
    pairs.append(nb::make_tuple(rewrite.pattern.pattern(), rewrite.replacement));
  }
  return pairs;
}

template <size_t N>
nb::object host_set(const char* const (&words)[N]) {
  nb::set set;
  for (const char* word : words) set.add(nb::str(word));
  return std::move(set);
}

nb::object concat(nb::handle left, nb::handle right) {
  return steal_or_raise(PyNumber_Add(left.ptr(), right.ptr()));
}

nb::object lower(nb::handle text) { return text.attr("lower")(); }

nb::object host_str(nb::handle value) { return steal_or_raise(PyObject_Str(value.ptr())); }

// Depth-first walk with its own stack, in the order a recursive walk would
// take: a map entry's key token, then everything under its value, then the
// next entry.
class ArgumentWalk {
 public:
  nb::list run(nb::handle args) {
    visit(args);
    while (!frames_.empty()) {
      PyObject* item = PyIter_Next(frames_.back().iterator.ptr());
      if (item == nullptr) {
        if (PyErr_Occurred()) throw nb::python_error();
        open_.erase(frames_.back().container.ptr());
        frames_.pop_back();
        continue;
      }
      nb::object element = nb::steal(item);
      if (frames_.back().is_map) {
        auto [key, value] = unpack_entry(element);
        tokens_.append(key_token(key));
        visit(value);
      } else {
        visit(element);
      }
    }
    return std::move(tokens_);
  }

 private:
  struct Frame {
    nb::object container;
    nb::object iterator;
    bool is_map;
  };

  void visit(nb::handle value) {
    PyObject* obj = value.ptr();
    if (PyDict_Check(obj)) {
      // items() rather than the raw table: a dict subtype (OrderedDict after
      // move_to_end, for one) may order its entries differently.
      enter(value, value.attr("items")(), true);
    } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
      enter(value, value, false);
    } else {
      tokens_.append(host_str(value));
    }
  }

  void enter(nb::handle container, nb::handle iterable, bool is_map) {
    if (!open_.insert(container.ptr()).second) {
      raise_error(PyExc_ValueError, "tool-call arguments contain themselves");
    }
    frames_.push_back(
        Frame{nb::borrow(container), steal_or_raise(PyObject_GetIter(iterable.ptr())), is_map});
  }

  // `key, value = entry`, as the host's loop over items() unpacks it.
  static std::pair<nb::object, nb::object> unpack_entry(nb::handle entry) {
    std::vector<nb::object> pair = unpack(entry, 2);
    return {std::move(pair[0]), std::move(pair[1])};
  }

  static nb::object key_token(nb::handle key) {
    nb::object text = lower(host_str(key));
    if (contains(tables->shell_arg_keys, text)) return nb::str("cmd=");
    return concat(text, nb::str("="));
  }

  std::vector<Frame> frames_;
  // Containers on the current path: meeting one again means a cycle.
  std::unordered_set<PyObject*> open_;
  nb::list tokens_;
};

nb::object apply(const Rewrite& rewrite, nb::handle text) {
  return rewrite.pattern.sub(rewrite.replacement, text);
}

nb::object apply(const RewriteByText& rewrite, nb::handle text) {
  return tables->re_sub(rewrite.pattern, rewrite.replacement, text);
}

}  // namespace

void install_normalizer_tables(nb::module_& module) {
  tables.get([] {
    Tables built{{},
                 {},
                 make_rewrite(kPort),
                 make_rewrite(kNumber),
                 host_set(kShellArgKeys),
                 host_set(kShellWrappers),
                 host_attr("re", "sub"),
                 by_text(kOperatorSplit),
                 by_text(kWhitespaceRun)};
    for (const RewriteRule& rule : kPlaceholders) built.placeholders.push_back(make_rewrite(rule));
    for (const RewriteRule& rule : kBinaryFolds) built.binary_folds.push_back(make_rewrite(rule));
    return built;
  });
  module.attr("_SUBS") = rewrites_as_pairs(tables->placeholders);
  module.attr("_ALIASES") = rewrites_as_pairs(tables->binary_folds);
  module.attr("_PORT") = tables->port.pattern.pattern();
  module.attr("_NUM") = tables->number.pattern.pattern();
  module.attr("_SHELL_ARG_KEYS") = tables->shell_arg_keys;
  module.attr("_SHELL_WRAPPERS") = tables->shell_wrappers;
}

nb::str flatten_args(nb::handle args) {
  nb::list tokens = ArgumentWalk().run(args);
  return nb::borrow<nb::str>(nb::str(" ").attr("join")(tokens));
}

nb::str normalize_tool_call(nb::handle name, nb::handle args) {
  nb::object tool = truthy(name) ? nb::borrow(name) : nb::str("");
  tool = lower(tool.attr("strip")());
  nb::object prefix = contains(tables->shell_wrappers, tool) ? nb::str("")
                                                             : concat(tool, nb::str(" :: "));
  nb::object text = lower(concat(prefix, flatten_args(args)));
  for (const Rewrite& rewrite : tables->placeholders) text = apply(rewrite, text);
  for (const Rewrite& rewrite : tables->binary_folds) text = apply(rewrite, text);
  text = apply(tables->port, text);
  text = apply(tables->number, text);
  text = apply(tables->operator_split, text);
  text = apply(tables->whitespace_run, text);
  return nb::borrow<nb::str>(text.attr("strip")());
}

nb::set shingles(nb::handle signature) {
  nb::set result;
  for (const Text& shingle : shingles_of(stored_text(signature))) result.add(from_text(shingle));
  return result;
}

}  // namespace vq::call_contour
