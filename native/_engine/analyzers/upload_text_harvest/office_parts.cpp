/*
 * Matches member names against fixed prefixes and endings, with one rule for each document format.
 */
#include "_engine/analyzers/upload_text_harvest/office_parts.h"

namespace vq::harvest {

namespace {

bool is_docx_part(TextView name) {
  if (name == U"word/document.xml") return true;
  if (!name.starts_with(U"word/")) return false;
  // The prefix check guarantees a slash, so rfind always finds one. "word/header1.xml" leaves
  // "header1.xml" and is taken; "word/styles.xml" leaves "styles.xml" and is not.
  const TextView last_segment = name.substr(name.rfind(U'/') + 1);
  return last_segment.starts_with(U"header") || last_segment.starts_with(U"footer");
}

bool is_pptx_part(TextView name) {
  return name.ends_with(U".xml") &&
         (name.starts_with(U"ppt/slides/slide") || name.starts_with(U"ppt/notesSlides/notesSlide"));
}

bool is_xlsx_part(TextView name) {
  return name == U"xl/sharedStrings.xml" || (name.starts_with(U"xl/worksheets/") && name.ends_with(U".xml"));
}

}  // namespace

bool is_text_part(OfficeFormat format, TextView member_name) {
  switch (format) {
    case OfficeFormat::kDocx:
      return is_docx_part(member_name);
    case OfficeFormat::kPptx:
      return is_pptx_part(member_name);
    case OfficeFormat::kXlsx:
      return is_xlsx_part(member_name);
  }
  return false;
}

}  // namespace vq::harvest
