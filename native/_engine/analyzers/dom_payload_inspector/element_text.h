// Element texts of one parse tree, cut to a limit, in one walk.
//
// The hidden-content pass needs, for many elements of a page, the first
// characters of what `element.get_text(" ", strip=True)` gives. Asking the
// library element by element costs the size of each element's subtree, so a
// page of deeply nested hidden elements costs the square of its size. Here the
// tree is walked once, depth first over `contents` (the order of the
// library's `descendants`): every string fragment that some wanted element
// would keep is stripped and appended to a list, and each wanted element
// remembers the run of that list that its subtree covers. An element's text is
// then its run joined with single blanks, and joining stops at the limit.
//
// Which fragments an element keeps depends on its `interesting_string_types`
// (plain strings and CDATA for most elements, template strings for `template`,
// and so on): elements that agree on those types share one fragment list.
//
// Cost: one visit of every node of the tree, plus at most `limit` characters
// for every wanted element. Needs the interpreter lock throughout.
#pragma once

#include <nanobind/nanobind.h>

#include <unordered_map>
#include <vector>

#include "common/text.h"

namespace vq::dom {

namespace nb = nanobind;

class ElementTexts {
 public:
  explicit ElementTexts(size_t limit) : limit_(limit) {}

  // Asks for the text of `element` (a Tag of the tree); returns its slot.
  // Asking twice for the same element gives the same slot.
  size_t want(nb::handle element);

  bool empty() const { return slots_.empty(); }

  // Walks the tree under `root` once and fills every wanted element's text.
  // Wanted elements must lie below `root`.
  void collect(nb::handle root);

  // get_text(" ", strip=True)[:limit] of the element in `slot`.
  nb::str text(size_t slot) const;

 private:
  // Elements that keep the same string types share one list of fragments.
  struct FragmentList {
    std::vector<PyTypeObject*> types;
    std::vector<Text> fragments;  // stripped, non-empty, each cut to the limit
    size_t open_elements = 0;     // wanted elements of this list the walk is inside
  };
  struct Slot {
    size_t list;
    size_t begin = 0;
    size_t end = 0;
  };

  size_t list_for(nb::handle element);
  void add_fragment(nb::handle string);

  size_t limit_;
  std::vector<FragmentList> lists_;
  std::vector<Slot> slots_;
  std::unordered_map<PyObject*, size_t> slot_of_;
  std::vector<nb::object> keep_alive_;  // the wanted elements, for the map's keys
};

}  // namespace vq::dom
