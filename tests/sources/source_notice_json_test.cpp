/*
 * Pins the exact JSON text a list of notices encodes to, then decodes that text and requires the
 * same list back.
 */
#include "internal/sources/source_notice_json.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::sources {
namespace {

TEST(SourceNoticeJSON, KeysInOrderAndBack) {
  std::vector<SourceNotice> notices = {
      {"pdf_pages_without_text", "report.pdf", "Imported — 3 of 10 pages had no readable text (images or blank)"},
      {"pdf_fonts_without_character_map", "a<b>.pdf", "x"},
  };
  auto out = core::json::Marshal(notices);
  ASSERT_OK(out);
  EXPECT_EQ(*out,
            "[{\"code\":\"pdf_pages_without_text\",\"source\":\"report.pdf\",\"message\":\"Imported — 3 of 10 pages "
            "had no readable text (images or blank)\"},{\"code\":\"pdf_fonts_without_character_map\",\"source\":"
            "\"a\\u003cb\\u003e.pdf\",\"message\":\"x\"}]");
  std::vector<SourceNotice> back;
  ASSERT_OK(core::json::Unmarshal(*out, back));
  EXPECT_EQ(back, notices);
}

}  // namespace
}  // namespace vemo::sources
