// Character-trigram sets and their Jaccard similarity, as host sets.
//
// A request's trigram set is the set of three-character pieces of its
// normalised text (trigram_text.h), a frozenset of strs, so that the session
// keeps ordinary host values that callers may read and compare.
#pragma once

#include <nanobind/nanobind.h>

namespace vq::probe {

namespace nb = nanobind;

// The host frozenset of the trigrams of `text.lower()`, normalised; empty
// when the normalised text is shorter than three characters. Linear in the
// text. The three-character strs are made once and shared by every set that
// holds them (see trigrams.cpp), so a repeated trigram costs no new str.
nb::frozenset trigram_set(nb::handle text);

// |a ∩ b| / |a ∪ b| of two host sets; 0.0 when either is empty. Costs one
// membership test per element of the smaller set. TypeError for non-sets.
double jaccard(nb::handle a, nb::handle b);

}  // namespace vq::probe
