// Plain C++ tests of the document harvester's interpreter-free part, called
// directly: which archive members carry an office document's text.
#include "_engine/analyzers/upload_text_harvest/office_parts.h"
#include "check.h"

using vq::harvest::is_text_part;
using vq::harvest::OfficeFormat;

namespace {

// One row of the table below: the question put to is_text_part and the answer it must give.
struct PartCase {
  OfficeFormat format;
  // Full path inside the archive, with no leading slash. It points at a string literal, which
  // lives for the whole run, so the row owns nothing.
  const char32_t* name;
  bool carries_text;
};

// Rejected rows sit close to accepted ones, so a loosened rule shows up. The format picks the
// rule: word/document.xml counts for kDocx but not for kPptx. A relationships file under _rels
// passes for a kDocx header, yet fails for slides and sheets. The emoji row shows that a
// worksheet's file name need not begin with "sheet".
constexpr PartCase kParts[] = {
    {OfficeFormat::kDocx, U"word/document.xml", true},
    {OfficeFormat::kDocx, U"Word/document.xml", false},  // names keep their case
    {OfficeFormat::kDocx, U"word/header1.xml", true},
    {OfficeFormat::kDocx, U"word/_rels/header1.xml.rels", true},  // the last segment decides
    {OfficeFormat::kDocx, U"word/headers/notes.xml", false},
    {OfficeFormat::kDocx, U"word/footnotes.xml", false},
    {OfficeFormat::kDocx, U"header1.xml", false},
    {OfficeFormat::kPptx, U"ppt/slides/slide1.xml", true},
    {OfficeFormat::kPptx, U"ppt/notesSlides/notesSlide3.xml", true},
    {OfficeFormat::kPptx, U"ppt/slides/_rels/slide1.xml.rels", false},
    {OfficeFormat::kPptx, U"ppt/slideLayouts/slideLayout1.xml", false},
    {OfficeFormat::kPptx, U"word/document.xml", false},
    {OfficeFormat::kXlsx, U"xl/sharedStrings.xml", true},
    {OfficeFormat::kXlsx, U"xl/worksheets/sheet1.xml", true},
    {OfficeFormat::kXlsx, U"xl/worksheets/_rels/sheet1.xml.rels", false},
    {OfficeFormat::kXlsx, U"xl/workbook.xml", false},
    {OfficeFormat::kXlsx, U"xl/worksheets/\U0001F4C4.xml", true},
};

}  // namespace

// Both answers are compared, so a wrongly accepted name fails just as a missed one does; a new
// case needs only a row in kParts.
VQ_TEST(member_names_that_carry_text) {
  for (const PartCase& part : kParts) VQ_CHECK(is_text_part(part.format, part.name) == part.carries_text);
}

int main(int argc, char** argv) { return vq_test::run_all(argc, argv); }
