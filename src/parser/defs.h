// The arguments of a component's {# def ... #} declaration, and the check
// and rewrite of their default values into Python text.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantle {

class TDocument;

// One argument of {# def ... #}.
struct TArg {
  std::string Name;
  std::string Annotation;  // trimmed text after ":" up to the default; may be empty
  std::string Default;     // the default as Python text; empty when there is none
  bool HasDefault = false; // "=" was written
};

using TArgArray = std::vector<TArg>;

// Hash and equality of names that ignore ASCII letter case.
struct TFoldedNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
};
struct TFoldedNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};
// Names bound inside a default value, looked up without regard to ASCII case.
using TBoundNames = std::unordered_set<std::string, TFoldedNameHash, TFoldedNameEqual>;

// The arguments of the document's def declaration, in the order written;
// empty when there is none. Raises ECompileError at the offending byte.
TArgArray ParseDefArgs(const TDocument& doc);

// Parses one trimmed argument text whose first byte is at 0-based `pieceStart`
// of doc.DefText. Returns false when the piece declares no argument (a lone
// `*` or `/`).
bool ParseArg(const TDocument& doc, std::string_view piece, size_t pieceStart, TArg& arg);

// Checks a default-value text starting at source position `pos` and returns
// it as Python text: literals, a fixed set of words and names bound inside the
// text pass; true/false/none become True/False/None.
std::string PythonDefault(const std::string& fileName, std::string_view source,
                          std::string_view text, int pos);

// Given a quote byte at 0-based index `k` of `text`, the index just after the
// Python string literal starting there, or 0 when it is not closed (a closed
// literal always ends at k + 2 or later, so 0 is never a real end).
size_t SkipPyString(std::string_view text, size_t k);

// Adds to `names` the comprehension variables (between `for` and `in`) and
// lambda parameters (between `lambda` and `:`) found anywhere in `text`.
void CollectBoundNames(std::string_view text, TBoundNames& names);

}  // namespace vantle
