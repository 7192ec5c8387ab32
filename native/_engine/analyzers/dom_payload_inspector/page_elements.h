// The elements of one parse tree, read in one walk.
//
// The URL, form and script passes need, for every element of a page, its tag
// name and a few of its attributes. Asking the library for each (tag name,
// attribute) pair with find_all walks the whole tree in the host once per
// pair; here the tree is walked once over `contents`, in the order of the
// library's `descendants` (document order), and the passes pick what they
// need from the list. For elements made by the library's parsers this is
// the list find_all(True) gives, and find_all(name) is its sublist of
// elements with that tag name.
//
// Attributes are read from the element's `attrs` map as Tag.get() reads
// them; an attribute held as None counts as absent, as find_all(attr=True)
// treats it.
//
// Cost: one visit of every node with three attribute reads per element (and
// a type test per string when comments are wanted).
// Needs the interpreter lock throughout.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <vector>

namespace vq::dom {

namespace nb = nanobind;

struct PageElement {
  nb::object tag;
  nb::object name;   // the tag name as the tree holds it
  nb::object attrs;  // the attribute map
  size_t subtree_end;  // index past the last element below this one

  bool is(std::string_view tag_name) const;
  // The attribute's value, or an invalid object when it is absent.
  nb::object attribute(const char* key) const;
  // Whether the attribute's value matches `wanted` as find_all(attrs={key:
  // wanted}) matches it: equal, or for a list of words one word or all of
  // them joined by blanks equal.
  bool attribute_matches(const char* key, const char* wanted) const;
  bool has_attributes() const;
};

class PageElements {
 public:
  // Walks the tree below `root` (not `root` itself). Strings that are
  // instances of `comment_type`, when one is given, are kept too.
  explicit PageElements(nb::handle root, nb::handle comment_type = nb::handle());

  // In document order; an element's descendants are the elements from the
  // one after it up to its `subtree_end`.
  const std::vector<PageElement>& all() const { return elements_; }
  // The comment strings, in document order.
  const std::vector<nb::object>& comments() const { return comments_; }

 private:
  std::vector<PageElement> elements_;
  std::vector<nb::object> comments_;
};

// value.strip() of the host: done in C++ for a str (the same object back
// when there is nothing to strip), asked of the value itself otherwise.
nb::object stripped_value(nb::handle value);

}  // namespace vq::dom
