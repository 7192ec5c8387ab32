#include "_engine/analyzers/probe_campaign_watch/trigram_text.h"

namespace vq::probe {

Text trigram_text(TextView lowered) {
  const TextView stripped = strip(lowered);
  Text out;
  out.reserve(stripped.size());
  bool in_blank_run = false;
  for (char32_t c : stripped) {
    if (is_space(c)) {
      if (!in_blank_run) out.push_back(U' ');
      in_blank_run = true;
    } else {
      out.push_back(c);
      in_blank_run = false;
    }
  }
  return out;
}

}  // namespace vq::probe
