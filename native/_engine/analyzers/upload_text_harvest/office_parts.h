// Which members of an Office Open XML archive carry a document's text, by
// member name alone:
//
//   .docx  word/document.xml, and the headers and footers under word/
//          (a last path segment starting "header" or "footer")
//   .pptx  ppt/slides/slide*.xml and ppt/notesSlides/notesSlide*.xml
//   .xlsx  xl/sharedStrings.xml and xl/worksheets/*.xml
//
// Names are compared as the archive stores them, case and all. Pure C++.
#pragma once

#include "common/text_view.h"

namespace vq::harvest {

enum class OfficeFormat { kDocx, kPptx, kXlsx };

bool is_text_part(OfficeFormat format, TextView member_name);

}  // namespace vq::harvest
