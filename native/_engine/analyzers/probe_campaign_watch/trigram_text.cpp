/*
 * Strips before folding, so only inner blank runs remain to fold.
 */
#include "_engine/analyzers/probe_campaign_watch/trigram_text.h"

namespace vq::probe {

Text trigram_text(TextView lowered) { return collapse_whitespace(strip(lowered)); }

}  // namespace vq::probe
