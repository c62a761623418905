#include "compiler/component.h"

#include <algorithm>
#include <functional>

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
  // Horspool's skips pass most of the text five bytes at a time, where a
  // plain find stops at every "a".
  static constexpr std::string_view kWord = "attrs";
  static const std::boyer_moore_horspool_searcher kSearcher(kWord.begin(), kWord.end());
  return std::search(source.begin(), source.end(), kSearcher) != source.end();
}

}  // namespace vantle
