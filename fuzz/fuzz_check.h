// Checks shared by the fuzz targets: properties that must hold beyond "no
// crash". A violated property prints what broke and aborts, which libFuzzer
// records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace vantle::fuzz {

[[noreturn]] inline void Violated(const std::string& what) {
  std::fprintf(stderr, "\n*** property violated: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool holds, const std::string& what) {
  if (!holds) Violated(what);
}

// The 1-based byte offset that `line` and `col` name in `source`, or 0 when
// they name no byte of it and not the position just past its end. A column
// may point at a line's line feed, or one past the last byte of the last line.
inline long long LineColToOffset(std::string_view source, int line, int col) {
  if (line < 1 || col < 1) return 0;
  size_t start = 0;
  for (int l = 1; l < line; ++l) {
    const size_t lf = source.find('\n', start);
    if (lf == std::string_view::npos) return 0;
    start = lf + 1;
  }
  size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  if (static_cast<size_t>(col) > end - start + 1) return 0;
  return static_cast<long long>(start) + col;
}

// A compile error must name a position of `source` between the 1-based
// offsets `lo` and `hi` (inclusive); by default anywhere in the file or just
// past its end.
inline void CheckErrorPosition(const ECompileError& e, std::string_view source, long long lo = 1,
                               long long hi = -1) {
  if (hi < 0) hi = static_cast<long long>(source.size()) + 1;
  const long long offset = LineColToOffset(source, e.Line, e.Col);
  Check(offset != 0 && offset >= lo && offset <= hi,
        "error position outside [" + std::to_string(lo) + ", " + std::to_string(hi) +
            "] of a source of " + std::to_string(source.size()) + " bytes: " + e.Format());
}

}  // namespace vantle::fuzz
