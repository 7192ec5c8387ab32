// The clip-rectangle row of the hiding table, decided in one pass.
//
// A declaration hides its element by clipping when, at the start of the style
// value or after a ";" (white space allowed before it), it reads
//
//     clip : rect ( 0 ... 0 ... 0 ... 0 )
//
// with "clip" and "rect" in any case, white space allowed around ":" and
// before and after "(", and the body of the rectangle (everything up to the
// first ")" after the "(", ";" and "(" included) opening with a 0 after its
// white space, closing with a 0 before its white space, and holding at least
// four zeros. These are exactly the style values that the host pattern
//
//     (?:^|;)\s*clip\s*:\s*rect\s*\(\s*0[^)]*0[^)]*0[^)]*0\s*\)
//
// finds with re.IGNORECASE, whatever the distance to the ")". That pattern
// tries every split of the body between its three gaps, which costs the cube
// of the body's length, and a search retries it at every ";", so a value of
// many unclosed rectangles costs the square of its length on top.
//
// Here every declaration start is read once; a rectangle whose body opens
// with a 0 is judged by counting to its ")" once. Every later rectangle that
// opens before that ")" ends at the same ")" with no more zeros, so it needs
// no judging of its own, and when no ")" follows at all none of the rest can
// close. Cost: linear in the length of the style value, no allocation.
//
// White space is the host's Unicode white space (what `\s` and str.isspace()
// accept), and letters match as the host's case-insensitive matching folds
// them: besides both ASCII cases, "i" also matches U+0130 and U+0131.
#pragma once

#include "common/text_view.h"

namespace vq::dom {

// True when the host pattern above would find a match in `style`.
bool has_zero_clip_rectangle(TextView style);

}  // namespace vq::dom
