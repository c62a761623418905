/*
 * Turns a 1-based byte offset in a template's source into a line and column by counting line
 * feeds, and formats an error as file:line:col: message. CompileError ties these together: it
 * computes the position, then throws.
 */
#include "util/errors.h"

#include <cstring>

namespace vantle {

ECompileError::ECompileError(std::string fileName, int line, int col, std::string message)
    : Message(std::move(message)), FileName(std::move(fileName)), Line(line), Col(col) {}

std::string ECompileError::Format() const {
  std::string text;
  text.reserve(FileName.size() + Message.size() + 24);
  text += FileName;
  text += ':';
  text += std::to_string(Line);
  text += ':';
  text += std::to_string(Col);
  text += ": ";
  text += Message;
  return text;
}

void OffsetToLineCol(std::string_view source, long long offset, int& line, int& col) {
  line = 1;
  col = 1;
  // Offsets of 1 or less give 1:1. Larger ones past the end are clamped to size+1, just after the
  // last byte.
  if (offset <= 1) return;
  const long long limit = static_cast<long long>(source.size()) + 1;
  if (offset > limit) offset = limit;
  // Count line feeds in the bytes before the offset; the column is the
  // distance from the last one.
  const std::string_view before = source.substr(0, static_cast<size_t>(offset - 1));
  size_t lineStart = 0;
  const char* p = before.data();
  const char* end = p + before.size();
  while (p < end) {
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) break;
    ++line;
    p = static_cast<const char*>(lf) + 1;
    lineStart = static_cast<size_t>(p - before.data());
  }
  col = static_cast<int>(before.size() - lineStart) + 1;
}

void CompileError(const std::string& fileName, std::string_view source, long long offset,
                  const std::string& message) {
  int line = 0;
  int col = 0;
  OffsetToLineCol(source, offset, line, col);
  throw ECompileError(fileName, line, col, message);
}

}  // namespace vantle
