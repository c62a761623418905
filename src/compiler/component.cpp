/*
 * Looks up a component's imports by alias, through a hash index or a scan, appends a kept
 * function's text with its ids counted from a base, and frees a component's parsed tree and texts.
 */
#include "compiler/component.h"

namespace vantle {

TComponent* TComponent::FindDep(std::string_view alias) const {
  // The index is used only while its length matches Deps; otherwise the scan finds the same first
  // match.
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
  // A component that keeps its source holds on to it so its tree can be parsed again.
  if (!KeepsSource) std::string().swap(Doc->Source);
  std::string().swap(Doc->DefText);
  TreeReleased = true;
}

}  // namespace vantle
