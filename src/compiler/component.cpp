#include "compiler/component.h"

#include <bit>
#include <cstdint>

namespace vantle {

TComponent* TComponent::FindDep(std::string_view alias) const {
  if (IndexedDeps == Deps.size()) {
    const auto found = DepIndex.find(alias);
    return found == DepIndex.end() ? nullptr : Deps[found->second].Component;
  }
  for (const TDep& dep : Deps) {
    if (dep.Alias == alias) return dep.Component;
  }
  return nullptr;
}

void TComponent::IndexDeps() {
  // A short list is scanned faster than it is hashed.
  if (Deps.size() <= kScannedDeps) return;
  DepIndex.clear();
  DepIndex.reserve(Deps.size());
  for (size_t i = 0; i < Deps.size(); ++i) DepIndex.emplace(Deps[i].Alias, i);  // keeps the first
  IndexedDeps = Deps.size();
}

void TFuncText::AppendTo(std::string& out, int base) const {
  Expand(base, [&](std::string_view stretch) { out += stretch; });
}

void TComponent::ReleaseTree() {
  if (!Doc) return;
  Doc->Nodes = TNodeList();
  Doc->Storage.clear();
  std::string().swap(Doc->Source);
  std::string().swap(Doc->DefText);
}

bool SourceUsesAttrs(std::string_view source) {
  // Sixteen places at a time, a place is a candidate when it holds "a" and
  // the byte four further holds "s"; only candidates are compared in full.
  // This passes ordinary text without a branch per "a".
  static constexpr std::string_view kWord = "attrs";
  const char* const s = source.data();
  const std::size_t n = source.size();
  std::size_t i = 0;
  for (; i + TByteBlock::kSize + kWord.size() - 1 <= n; i += TByteBlock::kSize) {
    const std::uint32_t candidates =
        (TByteBlock(s + i).Is('a') & TByteBlock(s + i + kWord.size() - 1).Is('s')).Mask();
    for (std::uint32_t m = candidates; m != 0; m &= m - 1)
      if (source.compare(i + static_cast<std::size_t>(std::countr_zero(m)), kWord.size(), kWord) == 0) return true;
  }
  return source.find(kWord, i) != std::string_view::npos;
}

}  // namespace vantle
