// The record of one loaded component: its file, its parsed document, its
// definition arguments, its imports and its unique Python function name.
// Components are created and owned by the compiler's cache (compiler.h);
// everything else refers to them by plain pointer or reference.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "parser/defs.h"
#include "parser/parser.h"

namespace vantle {

class TComponent;

// One import of a component: the alias it was imported as and the loaded
// component it names (owned by the compiler's cache, not by the importer).
struct TDep {
  std::string Alias;
  TComponent* Component = nullptr;
};

class TComponent {
 public:
  // The component of the first entry of Deps imported under `alias` (exact
  // bytes), or null. Hashed once Deps is indexed (IndexDeps), so a template
  // with many imports and many tags stays linear; a scan otherwise.
  TComponent* FindDep(std::string_view alias) const;
  // Indexes the aliases of Deps for FindDep; an index that no longer matches
  // Deps in length is ignored.
  void IndexDeps();

  std::string Path;                // absolute path of the .vt file; the cache key
  int FolderIndex = 0;             // the folder of the run it was loaded under
  std::string FuncName;            // unique Python function name of the run
  std::unique_ptr<TDocument> Doc;  // the parsed template; owned
  std::vector<TDep> Deps;          // one entry per import, in declaration order
  TArgArray Args;                  // the definition arguments
  bool UsesAttrs = false;          // "attrs" occurs anywhere in the raw source

 private:
  // Alias -> position in Deps of its first entry, taken by IndexDeps when
  // Deps held IndexedDeps entries.
  struct TAliasHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, size_t, TAliasHash, std::equal_to<>> DepIndex;
  size_t IndexedDeps = 0;
};

// True when the five bytes "attrs" occur anywhere in `source`, in text,
// comments or longer words alike (letter case counts).
bool SourceUsesAttrs(std::string_view source);

}  // namespace vantle
