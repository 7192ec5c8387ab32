#include "_engine/analyzers/dom_payload_inspector/element_text.h"

#include <algorithm>
#include <optional>

#include "common/host_cache.h"
#include "common/imports.h"

namespace vq::dom {

namespace {

// Plain strings and CDATA, the library's classes, read at the first element
// that names no string types of its own.
HostCache plain_string_types;

// The string types that get_text keeps below `element`: its
// `interesting_string_types` (one type or a collection of them), or plain
// strings and CDATA where it names none (elements made without a parser, and
// library versions before that attribute).
std::vector<PyTypeObject*> string_types_of(nb::handle element) {
  nb::object types = nb::getattr(element, "interesting_string_types", nb::none());
  if (types.is_none()) {
    types = plain_string_types.get([] {
      nb::object library = host_module("bs4.element");
      return nb::object(nb::make_tuple(library.attr("NavigableString"), library.attr("CData")));
    });
  }
  std::vector<PyTypeObject*> out;
  if (PyType_Check(types.ptr())) {
    out.push_back(reinterpret_cast<PyTypeObject*>(types.ptr()));
  } else {
    for (nb::handle type : types) {
      out.push_back(reinterpret_cast<PyTypeObject*>(type.ptr()));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

nb::object children_of(nb::handle tag) {
  nb::object contents = tag.attr("contents");
  if (PyList_Check(contents.ptr())) return contents;
  return nb::list(contents);
}

}  // namespace

size_t ElementTexts::list_for(nb::handle element) {
  std::vector<PyTypeObject*> types = string_types_of(element);
  for (size_t i = 0; i < lists_.size(); ++i) {
    if (lists_[i].types == types) return i;
  }
  lists_.push_back(FragmentList{std::move(types), {}});
  return lists_.size() - 1;
}

size_t ElementTexts::want(nb::handle element) {
  auto found = slot_of_.find(element.ptr());
  if (found != slot_of_.end()) return found->second;
  const size_t slot = slots_.size();
  slots_.push_back(Slot{list_for(element)});
  slot_of_.emplace(element.ptr(), slot);
  keep_alive_.push_back(nb::borrow(element));
  return slot;
}

void ElementTexts::add_fragment(nb::handle string) {
  PyTypeObject* type = Py_TYPE(string.ptr());
  std::optional<Text> stripped;
  for (FragmentList& list : lists_) {
    if (list.open_elements == 0) continue;
    if (std::find(list.types.begin(), list.types.end(), type) == list.types.end()) continue;
    if (!stripped) {
      Text text = to_text(string);
      TextView kept = strip(text).substr(0, limit_);
      stripped.emplace(kept);
    }
    if (!stripped->empty()) list.fragments.push_back(*stripped);
  }
}

void ElementTexts::collect(nb::handle root) {
  struct Frame {
    nb::object children;
    Py_ssize_t next;
    std::optional<size_t> slot;  // set when this node is a wanted element
  };
  // An explicit stack: html.parser builds trees of any depth.
  std::vector<Frame> stack;
  stack.push_back(Frame{children_of(root), 0, std::nullopt});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= PyList_GET_SIZE(frame.children.ptr())) {
      if (frame.slot) {
        Slot& slot = slots_[*frame.slot];
        FragmentList& list = lists_[slot.list];
        slot.end = list.fragments.size();
        --list.open_elements;
      }
      stack.pop_back();
      continue;
    }
    nb::handle node = PyList_GET_ITEM(frame.children.ptr(), frame.next++);
    if (PyUnicode_Check(node.ptr())) {
      add_fragment(node);
      continue;
    }
    std::optional<size_t> slot;
    if (auto found = slot_of_.find(node.ptr()); found != slot_of_.end()) {
      slot = found->second;
      FragmentList& list = lists_[slots_[*slot].list];
      slots_[*slot].begin = list.fragments.size();
      ++list.open_elements;
    }
    nb::object children = children_of(node);  // before push_back moves `frame`
    stack.push_back(Frame{std::move(children), 0, slot});
  }
}

nb::str ElementTexts::text(size_t slot_index) const {
  const Slot& slot = slots_[slot_index];
  const std::vector<Text>& fragments = lists_[slot.list].fragments;
  Text joined;
  for (size_t i = slot.begin; i < slot.end && joined.size() < limit_; ++i) {
    if (i > slot.begin) joined.push_back(U' ');
    joined.append(fragments[i]);
  }
  if (joined.size() > limit_) joined.resize(limit_);
  return from_text(joined);
}

}  // namespace vq::dom
