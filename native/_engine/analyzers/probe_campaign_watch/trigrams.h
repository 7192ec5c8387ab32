// Character-trigram sets and their Jaccard similarity.
//
// A request is remembered only by the set of three-character pieces of its
// normalised text, so near-identical resends of one payload can be
// recognised without keeping the text. Normalising lower-cases the text
// (the host's full Unicode lower-casing), strips it and folds every run of
// blanks into one " ", so case and spacing changes do not count as changes.
#pragma once

#include <nanobind/nanobind.h>

namespace probe_campaign_watch {

namespace nb = nanobind;

// The host frozenset of the normalised text's trigrams; empty when the
// normalised text is shorter than three characters. Linear in the text.
// The three-character strs are made once and shared by every set that holds
// them (see trigrams.cpp), so a repeated trigram costs no new str.
nb::frozenset trigram_set(nb::handle text);

// |a ∩ b| / |a ∪ b| of two host sets; 0.0 when either is empty. Costs one
// membership test per element of the smaller set. TypeError for non-sets.
double jaccard(nb::handle a, nb::handle b);

}  // namespace probe_campaign_watch
