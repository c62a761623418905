/*
 * Checks how byte offsets in a source become line and column numbers, and how a compile error
 * formats as "path:line:col: message".
 */
#include "util/errors.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

// Offsets are 1-based. Anything at or below 1 gives 1:1, and an offset past the end stays on the
// last line. Only line feeds start a new line, and columns count bytes: the two-byte é puts x at
// column 3.
TEST(OffsetToLineColTest, CountsLineFeedsOnly) {
  const struct {
    std::string source;
    long long offset;
    int line;
    int col;
  } cases[] = {
      {"abc", 1, 1, 1},          {"abc", 0, 1, 1},           {"abc", -5, 1, 1},
      {"ab\ncd", 4, 2, 1},       {"ab\ncd", 3, 1, 3},        {"a\r\nb", 4, 2, 1},
      {"a\r\nb", 3, 1, 3},       {"ab\n", 100, 2, 1},        {"\xc3\xa9x\ny", 3, 1, 3},
      {"a\tb", 3, 1, 3},         {"", 1, 1, 1},              {"", 9, 1, 1},
  };
  for (const auto& c : cases) {
    int line = 0;
    int col = 0;
    OffsetToLineCol(c.source, c.offset, line, col);
    EXPECT_EQ(c.line, line) << c.source << " @" << c.offset;
    EXPECT_EQ(c.col, col) << c.source << " @" << c.offset;
  }
}

TEST(CompileErrorTest, FormatsOneLine) {
  EXPECT_EQ("/p/a.vt:3:7: Unclosed `{{`", ECompileError("/p/a.vt", 3, 7, "Unclosed `{{`").Format());
  try {
    // Offset 3 in "x\ny" is the y, so the error lands at 2:1. what() returns the message alone,
    // without the position.
    CompileError("/p/b.vt", "x\ny", 3, "Bad");
    FAIL();
  } catch (const ECompileError& e) {
    EXPECT_EQ("/p/b.vt:2:1: Bad", e.Format());
    EXPECT_STREQ("Bad", e.what());
  }
}

}  // namespace
}  // namespace vantle
