#include "compiler/component.h"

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

bool SourceUsesAttrs(std::string_view source) { return source.find("attrs") != std::string_view::npos; }

}  // namespace vantle
