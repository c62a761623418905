// Fuzz target: lexing and parsing one template (ParseDocument).
//
// Beyond "no crash": an error names a position inside the file (or just past
// its end), and in a parsed tree every expression, condition and attribute
// text is the slice of the source found at its recorded position, which is
// what lets later stages report their errors at the right line and column.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "parser/parser.h"

namespace vantle::fuzz {
namespace {

const char* const kFileName = "/fuzz/t.vt";

// Checks that `text` is the source bytes starting at the 1-based `pos`; the bounds test runs
// before `substr`, so a bad position fails the check instead of throwing. For example, pos 5 with
// text "ab" in a 6-byte source gives 4 + 2 <= 6 and compares bytes 5 and 6.
void CheckSlice(std::string_view source, std::string_view text, int32_t pos, const char* what) {
  Check(pos >= 1 && static_cast<size_t>(pos) - 1 + text.size() <= source.size() &&
            source.substr(static_cast<size_t>(pos) - 1, text.size()) == text,
        std::string(what) + " is not the source slice at its position " + std::to_string(pos));
}

// Declared ahead because CheckNode and CheckList call each other while walking nested bodies.
void CheckList(std::string_view source, const TNodeList* list);

void CheckNode(std::string_view source, const TNode& node) {
  // A node must start on a byte of the file, from 1 to size, so an empty source can yield no
  // nodes.
  Check(node.Pos >= 1 && static_cast<size_t>(node.Pos) <= source.size(), "node position outside the file");
  switch (node.Kind) {
    case nkOutput:
    case nkFor:
    case nkSet:
    case nkDo:
    case nkFilter:
    case nkCall:
      CheckSlice(source, node.Expr, node.ExprPos, "an expression");
      break;
    case nkIf:
      Check(!node.Branches.empty(), "an if without branches");
      for (const TBranch& branch : node.Branches) {
        CheckSlice(source, branch.Cond, branch.CondPos, "a condition");
        CheckList(source, branch.Body.get());
      }
      break;
    case nkComponent:
      // The tag name is expected one byte after the node's own position.
      CheckSlice(source, node.Name, node.Pos + 1, "a tag name");
      Check(node.Body != nullptr && node.Fills != nullptr, "a tag without body or fills");
      for (const TAttr& attr : node.Attrs) {
        CheckSlice(source, attr.Name, attr.Pos, "an attribute name");
        // A bare attribute has no value text, so only its name is checked.
        if (attr.Kind != akBare) CheckSlice(source, attr.Value, attr.ValuePos, "an attribute value");
      }
      // Fills go through CheckNode directly, because CheckList rejects any fill node found outside
      // a tag's fills.
      for (const auto& fill : node.Fills->Items) {
        Check(fill->Kind == nkFill, "a non-fill node among the fills");
        CheckNode(source, *fill);
      }
      break;
    default:
      break;
  }
  // Every kind, including those with no checks of their own, has its Body and ElseBody walked;
  // CheckList skips null lists.
  CheckList(source, node.Body.get());
  CheckList(source, node.ElseBody.get());
}

void CheckList(std::string_view source, const TNodeList* list) {
  if (list == nullptr) return;
  for (const auto& node : list->Items) {
    Check(node->Kind != nkFill, "a fill outside the fills of a tag");
    CheckNode(source, *node);
  }
}

}  // namespace
}  // namespace vantle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  const std::string source(reinterpret_cast<const char*>(data), size);
  try {
    const std::unique_ptr<TDocument> doc = ParseDocument(fuzz::kFileName, source);
    fuzz::Check(doc->Source == source, "the document does not keep its source");
    fuzz::CheckList(source, &doc->Nodes);
    for (const TImportDecl& import : doc->Imports) {
      fuzz::Check(import.Pos >= 1 && static_cast<size_t>(import.Pos) <= size, "import position outside the file");
      // Every declared alias must be found again by FindImport, which reports a miss as a negative
      // index.
      fuzz::Check(doc->FindImport(import.Alias) >= 0, "an import alias that FindImport misses");
    }
    if (doc->HasDef) {
      // DefPos is 1-based, so DefPos - 1 + DefText.size() is the end offset of the def text and
      // must not pass the file's size.
      fuzz::Check(doc->DefPos >= 1 && static_cast<size_t>(doc->DefPos) - 1 + doc->DefText.size() <= size,
                  "the def text runs past the file");
    }
  } catch (const ECompileError& e) {
    fuzz::Check(e.FileName == fuzz::kFileName, "error names another file: " + e.Format());
    // With the default bounds, an error may name any byte of the file or the position just past
    // its end, which is size + 1.
    fuzz::CheckErrorPosition(e, source);
  }
  return 0;
}
