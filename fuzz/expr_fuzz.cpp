// Fuzz target: every entry point of the expression translator.
//
// Input layout: the first byte picks the entry point (its value modulo 5:
// Translate, TranslateFor, TranslateSet, TranslateFilterChain,
// TranslateCallBlock) and the scope set-up (its value divided by 5, modulo 4:
// none, a function scope, a loop scope below it, a fill scope below that);
// the other bytes are the text, placed inside a statement of a larger source.
//
// Beyond "no crash": an error points into the text (or just past its end);
// translating the same text again in a fresh translator gives the same result
// and flags; a translation never adds names to the scopes it was given.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "expr/expr.h"
#include "fuzz_check.h"

namespace vantle::fuzz {
namespace {

const char* const kFileName = "/fuzz/expr.vt";
const std::string_view kOpen = "{% x ";
const std::string_view kClose = " %}\nafter\n";
// The value text the generator passes to filter and call blocks.
const std::string_view kBufferValue = "\"\".join(_b1)";

enum TEntry { enTranslate, enFor, enSet, enFilterChain, enCallBlock, enCount };

// The scopes of one set-up, outermost first; the last one is handed over.
struct TScopes {
  std::vector<std::unique_ptr<TScope>> Chain;

  explicit TScopes(int mode) {
    if (mode >= 1) {
      Add({"content", "attrs", "_globals", "_fills", "x", "items", "list"});
    }
    if (mode >= 2) {
      Add({"item", "loop"});
      Chain.back()->LoopVar = "_l1";
    }
    if (mode >= 3) Add({"k", "v"});
  }

  void Add(std::initializer_list<std::string_view> names) {
    TScope* parent = Chain.empty() ? nullptr : Chain.back().get();
    Chain.push_back(std::make_unique<TScope>(parent));
    for (std::string_view name : names) Chain.back()->Add(name);
  }

  TScope* Innermost() const { return Chain.empty() ? nullptr : Chain.back().get(); }

  size_t NameCount() const {
    size_t count = 0;
    for (const auto& scope : Chain) count += scope->Size();
    return count;
  }
};

// One translation as text: the Python pieces and flags, or the error line.
std::string TranslateOnce(TEntry entry, const std::string& source, std::string_view text, TScope* scope) {
  const int base = static_cast<int>(kOpen.size()) + 1;
  try {
    TExprTranslator t(kFileName, source, text, base, scope);
    std::string out;
    switch (entry) {
      case enTranslate:
        out = t.Translate();
        break;
      case enFor: {
        const TForHead head = t.TranslateFor(scope);
        Check(t.Scope == scope, "TranslateFor left another scope in place");
        Check(!head.Names.empty(), "a for head without target names");
        out = head.Target + "\n" + head.Iter + "\n" + head.Cond + (head.Recursive ? "\nrecursive" : "");
        break;
      }
      case enSet: {
        const TSetHead head = t.TranslateSet();
        Check(!head.Name.empty() && !head.Value.empty(), "a set head without name or value");
        out = head.Name + " = " + head.Value;
        break;
      }
      case enFilterChain:
        out = t.TranslateFilterChain(kBufferValue);
        Check(t.UsesFilters, "a filter chain that uses no filter");
        break;
      case enCallBlock:
        out = t.TranslateCallBlock(kBufferValue);
        Check(out.find(kBufferValue) != std::string::npos, "a call block that drops its body");
        break;
      case enCount:
        break;
    }
    Check(!out.empty(), "an empty translation");
    return "ok " + std::to_string(t.UsesFilters) + std::to_string(t.UsesTests) + "\n" + out;
  } catch (const ECompileError& e) {
    Check(e.FileName == kFileName, "error names another file: " + e.Format());
    CheckErrorPosition(e, source, base, base + static_cast<long long>(text.size()));
    return "error " + e.Format();
  }
}

}  // namespace
}  // namespace vantle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle::fuzz;
  if (size == 0) return 0;
  const auto entry = static_cast<TEntry>(data[0] % enCount);
  const int scopeMode = (data[0] / enCount) % 4;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string source = std::string(kOpen) + std::string(text) + std::string(kClose);

  TScopes first(scopeMode);
  const size_t names = first.NameCount();
  const std::string once = TranslateOnce(entry, source, text, first.Innermost());
  Check(first.NameCount() == names, "a translation added names to its scopes");

  TScopes second(scopeMode);
  const std::string again = TranslateOnce(entry, source, text, second.Innermost());
  Check(once == again, "two translations differ:\n" + once + "\n---\n" + again);
  return 0;
}
