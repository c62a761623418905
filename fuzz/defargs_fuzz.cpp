// Fuzz target: the definition arguments of `{# def ... #}` (ParseDefArgs).
//
// The input is the declaration body, placed in a source as a def declaration
// would be. Beyond "no crash": an error points into the body (or at the byte
// just after it), and every argument parsed has a plain identifier as name and,
// when "=" was written, a non-empty Python default.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "parser/defs.h"
#include "parser/parser.h"

namespace vantle::fuzz {
namespace {

const char* const kFileName = "/fuzz/def.vt";
const std::string_view kOpen = "{# def ";

bool IsArgName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace
}  // namespace vantle::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantle;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  TDocument doc;
  doc.FileName = fuzz::kFileName;
  doc.Source = std::string(fuzz::kOpen) + std::string(body) + " #}\n";
  doc.HasDef = true;
  doc.DefText = body;
  doc.DefPos = static_cast<int32_t>(fuzz::kOpen.size()) + 1;
  try {
    for (const TArg& arg : ParseDefArgs(doc)) {
      fuzz::Check(fuzz::IsArgName(arg.Name), "argument name is no identifier: " + arg.Name);
      fuzz::Check(arg.HasDefault != arg.Default.empty(), "default text and HasDefault disagree for " + arg.Name);
    }
  } catch (const ECompileError& e) {
    fuzz::Check(e.FileName == fuzz::kFileName, "error names another file: " + e.Format());
    fuzz::CheckErrorPosition(e, doc.Source, doc.DefPos, doc.DefPos + static_cast<long long>(size));
  }
  return 0;
}
