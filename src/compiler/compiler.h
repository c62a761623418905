// The module compiler: loads every component of a run once, with its imports
// resolved against the folders of the run, gives each a unique Python
// function name, and assembles the module text of a root component.
#pragma once

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/component.h"
#include "expr/expr.h"
#include "parser/parser.h"
#include "util/util.h"

namespace vantle {

// The module format number every generated module declares as VANTLE_FORMAT.
inline constexpr int kModuleFormat = 5;

// The sibling ".py" path of a source path: a trailing ".vt" of the file name
// is dropped and every other "." in it becomes "_" (card.item.vt -> card_item.py).
std::string OutputPath(std::string_view source);

// The function names handed out in a run. A name is claimed as a base
// ("_c_forms_login") with the first free of base, base_2, base_3, ...
// Claims stay linear however many names share a base, even when names are
// released again by failed loads.
class TNameTable {
 public:
  // Reserves and returns the first free name of `base`, `base`_2, ...
  std::string Claim(const std::string& base);
  // Frees a name handed out by Claim.
  void Release(const std::string& name);
  bool Contains(const std::string& name) const { return Names.Find(name) != nullptr; }
  size_t Size() const { return Names.Size(); }

 private:
  // Per base: every suffix number below Next was taken when it was passed;
  // Freed holds those of them released since (possibly taken again by a
  // name of another base, which Claim checks).
  struct TSuffixes {
    int Next = 1;
    std::set<int> Freed;
  };
  static std::string Candidate(const std::string& base, int number);
  void NoteFree(const std::string& base, int number);

  TStringMap<bool> Names;  // every name in use (the value is unused)
  TStringMap<TSuffixes> Bases;
};

// The text of one module as consecutive parts. Functions that components
// keep (TComponent::Func) are referred to, not copied, so a module can be
// written out in pieces without ever being joined whole in memory. The
// components must outlive the module text.
class TModuleText {
 public:
  void Clear() { Parts.clear(); }
  void AddText(std::string_view text);
  // `func` with its ids counted from `base`, then the text `after`.
  void AddFunc(const TFuncText& func, int base, std::string_view after = {});
  // The whole text in one string.
  std::string Join() const;
  // Passes the text to `sink` in order, piece by piece: the stretches of a
  // kept function straight from where they are kept, each id's digits (in a
  // buffer valid only during the call), the texts between them.
  template <typename TSink>
  void Visit(TSink&& sink) const {
    for (const TPart& part : Parts) {
      if (part.Func != nullptr) part.Func->Expand(part.Base, sink);
      if (!part.Text.empty()) sink(std::string_view(part.Text));
    }
  }

 private:
  struct TPart {
    const TFuncText* Func = nullptr;  // a kept function, or null
    int Base = 0;                    // the id counter before that function
    std::string Text;                // text after the function (or alone)
  };
  std::vector<TPart> Parts;
};

// One compiler serves a whole run: it owns every loaded component.
class TCompiler {
 public:
  // `folders` in command-line order; each is stored absolute with exactly
  // one trailing "/".
  explicit TCompiler(const TStringArray& folders);
  ~TCompiler();
  TCompiler(const TCompiler&) = delete;
  TCompiler& operator=(const TCompiler&) = delete;

  // The component of the file at `path` with every component it imports,
  // loaded once per run: a cached component is returned as it is (keeping
  // the folder index of its first load). Throws EFileError when a file
  // cannot be read and ECompileError for template and import problems; a
  // failed load leaves nothing of the failing chain in the cache. A file
  // whose load failed may be remembered with its failure (see KeepFailure),
  // which a later load of it raises again without reading it.
  TComponent* Load(const std::string& path, int folderIndex);
  // The run has just created or truncated the file `fd`, opened at `path`,
  // to write a module there. Kept failures are forgotten when one of them
  // read that file or looked for it in vain (an import of a module another
  // file writes): loading again may now give another result.
  void NoteWritten(const std::string& path, int fd);
  // The whole text of the module whose root is `component`.
  std::string CompileModule(TComponent& component);
  // The same text as parts in `module` (cleared first). Each component's
  // function is generated once per run, for the first module that includes
  // it, and reused by every later one with its ids renumbered; a generation
  // error is kept and raised again for every module that includes it.
  void BuildModule(TComponent& component, TModuleText& module);
  // Ends the use of `module`, built for `root`, once it is written (or given
  // up): it is cleared, and a function kept only for it, the root's own
  // while the root keeps its source, is dropped.
  void FinishModule(TComponent& root, TModuleText& module);
  // False: every module generates every function afresh and documents are
  // kept whole (the reference behaviour for tests; slower, and memory grows
  // with the run).
  bool ReuseFunctions = true;
  // False: every expression is translated afresh, none served from Memo
  // (the reference behaviour for tests).
  bool ReuseTranslations = true;
  // False: a file whose load failed is loaded again whenever it is reached,
  // none of its failures kept (the reference behaviour for tests).
  bool KeepFailures = true;
  // Reserves and returns a new function name for the file at the absolute
  // `path` under folder `folderIndex`: "_c_" + the path below the folder
  // without ".vt", other bytes than [0-9A-Za-z_] as "_", "_2", "_3", ... on
  // collision.
  std::string MangledName(const std::string& path, int folderIndex);
  // The absolute path of the file that `import` of `component` names, and in
  // `folderIndex` the folder to load it under. Raises ECompileError at the
  // import's "{#" when there is none.
  // With `cached` given, it receives the component already loaded from that
  // path, or null.
  // With `missed` given, every path it looked for in vain is added to it.
  std::string ResolveImport(const TComponent& component, const TImportDecl& import, int& folderIndex,
                            TComponent** cached = nullptr, std::vector<std::string>* missed = nullptr);
  // Whether `path` names a file: a component loaded from it (also given in
  // `cached`, when asked), or else an existing entry that is not a folder.
  bool IsKnownFile(const std::string& path, TComponent** cached = nullptr) const;

  const TStringArray& GetFolders() const { return Folders; }
  // The cached component of the absolute `path`, or null.
  TComponent* FindCached(const std::string& path) const;
  size_t CacheSize() const { return Cache.Size(); }
  // True while `name` is handed out.
  bool HasName(const std::string& name) const { return Names.Contains(name); }

 private:
  struct TLoadState;

  // The cached component of `path`, or else a new one: read, named, cached,
  // pushed on the load stack and parsed, its imports still to be loaded.
  TComponent* Begin(const std::string& path, int folderIndex, TLoadState& state);
  // Remembers `failure` for the components of a failed load, when it is
  // sure to be what loading them again would raise (see compiler.cpp).
  void KeepFailure(const TLoadState& state, const std::exception_ptr& failure) noexcept;
  // Adds the file at `path`, read by the failed load `load`, to what its
  // kept failure depends on.
  void WatchFailureInput(const std::string& path, uint32_t load);
  // Forgets every kept failure.
  void ForgetFailures();
  // Forgets the failures kept by the failed loads `loads`, and by their
  // dependents.
  void ForgetFailedLoads(std::vector<uint32_t> loads);
  // Drops the components of a failed load (see compiler.cpp).
  void DropFailed(TLoadState& state);
  void Drop(TComponent& component);
  // The component's kept function, generated now if this is the first module
  // that needs it; null when it is to be generated afresh for every module.
  // Raises the component's generation error, kept or new. `base` is the
  // module's id counter before the function.
  const TFuncText* KeptFunction(TComponent& component, int base);
  // Parses the source a component kept again, for its tree: the same source
  // gives the same tree.
  void ParseKeptSource(TComponent& component);

  // Numbers the css and js entries of `component` in AssetIds, once.
  void NumberAssets(TComponent& component);

  TStringArray Folders;
  // No folder of the run lies inside another (or is given twice): a file is
  // then always loaded under the one folder its path lies in.
  bool FoldersApart = true;
  // The key of Failures for the file at `path` loaded under `folderIndex`.
  // A load's result depends on the folder (where a relative import may go),
  // which the path alone gives only while the folders lie apart.
  std::string FailureKey(const std::string& path, int folderIndex) const;
  uint64_t WalkCount = 0;  // module walks so far (TComponent::WalkMark)
  // BuildModule's lists, kept from module to module for their room.
  struct TWalkScratch {
    std::vector<TComponent*> Order;
    std::vector<std::pair<TComponent*, size_t>> Walk;
    std::string Css;
    std::string Js;
    std::vector<std::string_view> RootNames;
    std::string Source;
    std::string Head;
  };
  TWalkScratch Scratch;
  // Expression translations shared by every function of the run.
  TExprMemo Memo;
  // Css and js entry texts, folded through the lower-case table, numbered
  // in order of first sight; and per number, the walk that last listed it
  // as a style sheet and as a script. A module lists each folded text once.
  TStringMap<uint32_t> AssetIds;
  std::vector<uint64_t> CssWalk;
  std::vector<uint64_t> JsWalk;
  // Per number, the entry list of a component that last held it, so that a
  // component's repeated entries are dropped (NumberAssets).
  std::vector<uint64_t> AssetLastList;
  uint64_t AssetListCount = 0;
  // Absolute path -> component; owns the components.
  TStringMap<std::unique_ptr<TComponent>> Cache;
  // A kept failure: what loading the file raises, and the failed load that
  // kept it (an index into FailedLoads).
  struct TKeptFailure {
    std::exception_ptr Failure;
    uint32_t Load;
  };
  // A failed load whose failure is kept for the files on its stack. A load
  // that failed by meeting another's kept failure is its dependent: it goes
  // when that one does.
  struct TFailedLoad {
    std::vector<std::string> Keys;  // FailureKeys; none once forgotten
    std::vector<uint32_t> Dependents;
  };
  // FailureKey -> the failure that loading the file raises.
  TStringMap<TKeptFailure> Failures;
  std::vector<TFailedLoad> FailedLoads;
  // With folders inside one another: the paths of the kept failures. Such
  // a file loaded under another folder may load, and the failures that met
  // it failing go stale.
  std::unordered_set<std::string> FailedPaths;
  // What the kept failures depend on, with the failed loads that depend on
  // it: the files they read, and the real paths where a file they looked for
  // would be created.
  std::unordered_map<TFileId, std::vector<uint32_t>, TFileIdHash> FailureReads;
  std::unordered_map<std::string, std::vector<uint32_t>> FailureMisses;
  TNameTable Names;
};

}  // namespace vantle
