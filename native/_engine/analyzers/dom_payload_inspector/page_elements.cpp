/*
 * Flattens a parse tree into a vector by a depth-first walk, then answers tag-name and attribute
 * questions from the host objects that each entry holds. The walk appends an element before its
 * children and fills in its range once they run out, so ranges are complete only when the
 * constructor returns. Attribute matching goes through the plain lookup, so a value held as None
 * matches nothing.
 */
#include "_engine/analyzers/dom_payload_inspector/page_elements.h"

#include "common/host_ops.h"
#include "common/text.h"

namespace vq::dom {

namespace {

bool is_instance(nb::handle node, nb::handle type) {
  const int found = PyObject_IsInstance(node.ptr(), type.ptr());
  if (found < 0) throw nb::python_error();
  return found == 1;
}

// A list comes back uncopied; anything else is copied into one, because the walk reads it with
// unchecked list macros.
nb::object children_of(nb::handle tag) {
  nb::object contents = tag.attr("contents");
  if (PyList_Check(contents.ptr())) return contents;
  return nb::list(contents);
}

}  // namespace

bool PageElement::is(std::string_view tag_name) const {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
  if (utf8 == nullptr) {  // a lone surrogate: no tag name of ours
    // The failed conversion left a host error set, which would otherwise surface in a later,
    // unrelated call.
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8, static_cast<size_t>(size)) == tag_name;
}

nb::object PageElement::attribute(const char* key) const {
  nb::object value;
  if (PyDict_Check(attrs.ptr())) {
    value = dict_lookup(attrs, nb::str(key));
  } else {
    value = attrs.attr("get")(key);
  }
  if (value.is_valid() && value.is_none()) return nb::object();
  return value;
}

bool PageElement::has_attributes() const {
  if (PyDict_Check(attrs.ptr())) return PyDict_GET_SIZE(attrs.ptr()) > 0;
  return truthy(attrs);
}

bool PageElement::attribute_matches(const char* key, const char* wanted) const {
  nb::object value = attribute(key);
  if (!value.is_valid()) return false;
  nb::str wanted_text(wanted);
  if (!PyList_Check(value.ptr())) return value.equal(wanted_text);
  nb::list words = nb::borrow<nb::list>(value);
  for (nb::handle word : words) {
    if (word.equal(wanted_text)) return true;
  }
  // A single word was already compared above. With ["a", "b"], "a", "b" and "a b" match but "b a"
  // does not.
  return nb::len(words) != 1 && nb::str(" ").attr("join")(words).equal(wanted_text);
}

PageElements::PageElements(nb::handle root, nb::handle comment_type) {
  struct Frame {
    nb::object children;
    Py_ssize_t next;
    size_t element;  // the element whose children these are, or npos
  };
  constexpr size_t kRoot = static_cast<size_t>(-1);
  // An explicit stack: html.parser builds trees of any depth.
  std::vector<Frame> stack;
  stack.push_back(Frame{children_of(root), 0, kRoot});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= PyList_GET_SIZE(frame.children.ptr())) {
      // Every descendant has been appended by now. For elements 0 to 2 where 0 holds 1 and 2,
      // element 1 ends at 2 and element 0 at 3.
      if (frame.element != kRoot) elements_[frame.element].subtree_end = elements_.size();
      stack.pop_back();
      continue;
    }
    nb::handle node = PyList_GET_ITEM(frame.children.ptr(), frame.next++);
    if (PyUnicode_Check(node.ptr())) {  // strings, comments, doctypes
      if (comment_type.is_valid() && is_instance(node, comment_type)) {
        comments_.push_back(nb::borrow(node));
      }
      continue;
    }
    elements_.push_back(PageElement{nb::borrow(node), node.attr("name"), node.attr("attrs"), 0});
    nb::object children = children_of(node);  // before push_back moves `frame`
    stack.push_back(Frame{std::move(children), 0, elements_.size() - 1});
  }
}

nb::object stripped_value(nb::handle value) {
  // A str subclass may override strip, so only an exact str takes the native path.
  if (!PyUnicode_CheckExact(value.ptr())) return value.attr("strip")();
  const Text text = to_text(value);
  const TextView kept = strip(text);
  if (kept.size() == text.size()) return nb::borrow(value);
  return from_text(kept);
}

}  // namespace vq::dom
