#include "compiler/compiler.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "gen/gen.h"
#include "parser/defs.h"
#include "util/errors.h"

namespace vantle {

namespace {

// Everything up to and including the last "/" of `path` ("" when there is none).
std::string_view DirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// The part of `path` after its last "/".
std::string_view FilePart(std::string_view path) { return path.substr(DirPart(path).size()); }

// Appends `text` to a "#" comment line: its line breaks are written as the
// escapes \n and \r, so that a file name cannot end the comment and put
// code of its own into the module.
void AppendCommentText(std::string& out, std::string_view text) {
  for (size_t from = 0;;) {
    const size_t lineBreak = text.find_first_of("\r\n", from);
    out += text.substr(from, lineBreak - from);
    if (lineBreak == std::string_view::npos) return;
    out += text[lineBreak] == '\n' ? "\\n" : "\\r";
    from = lineBreak + 1;
  }
}

bool IsNameByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// An existing entry that is not a folder, links followed. A path holding a
// NUL would be cut short by the system call and name another entry, so it
// names none.
bool FileExists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The folder names of a path's folder, in order: "/w/pages/x.vt" gives "",
// "w", "pages". Views into `path`.
std::vector<std::string_view> FolderNames(std::string_view path) {
  std::string_view dir = DirPart(path);
  std::vector<std::string_view> names;
  names.reserve(static_cast<size_t>(std::count(dir.begin(), dir.end(), '/')) + 1);
  if (dir.empty()) {
    names.emplace_back();
    return names;
  }
  dir.remove_suffix(1);
  for (;;) {
    const size_t slash = dir.find('/');
    names.push_back(dir.substr(0, slash));
    if (slash == std::string_view::npos) return names;
    dir.remove_prefix(slash + 1);
  }
}

// Appends `path` relative to the folder whose names are `rootNames`: "../"
// for each root name not shared with the path's own folder names (compared
// without regard to ASCII letter case), then the path's remaining folder
// names, each followed by "/", then its file name.
void AppendRelativeSourcePath(std::string& out, const std::vector<std::string_view>& rootNames,
                              std::string_view path) {
  const std::vector<std::string_view> names = FolderNames(path);
  size_t shared = 0;
  while (shared < rootNames.size() && shared < names.size() &&
         EqualIgnoringAsciiCase(rootNames[shared], names[shared])) {
    ++shared;
  }
  for (size_t i = shared; i < rootNames.size(); ++i) out += "../";
  for (size_t i = shared; i < names.size(); ++i) {
    out += names[i];
    out += '/';
  }
  out += FilePart(path);
}

// Writes the function of a component while its template is parsed, when
// the component imports nothing: then nothing the function needs comes from
// another file, and the tree of a large template never exists whole. A
// failure of the generation is kept as the component's, raised when a
// module includes it as it would be without the sink; so a parse error
// anywhere in the file still comes first.
class TFunctionSink : public TNodeSink {
 public:
  TFunctionSink(TComponent& component, TExprMemo* memo) : Component(component), Memo(memo) {}

  bool Open(const TDocument& doc) override {
    if (!doc.Imports.empty()) return false;
    // A faulty def is reported once the whole file has parsed: the tree is
    // kept for that, and ParseDefArgs raises the fault again then.
    try {
      Component.Args = ParseDefArgs(doc);
    } catch (...) {
      return false;
    }
    Opened = true;
    Gen = std::make_unique<TFuncGen>(Component, doc, &Counter, Memo);
    // The file being compiled: its function serves its own module, where it
    // comes first (it imports nothing), and is dropped once that is written.
    Guarded([&] { Gen->OpenReusable(Component.KeepsSource ? 0 : -1); });
    return true;
  }

  void Take(std::unique_ptr<TNode> node) override {
    if (Gen) Guarded([&] { Gen->WriteTopLevel(*node); });
  }

  bool IsOpen() const { return Opened; }

  // Once the parse has succeeded: the component's function, or its failure.
  void Finish() {
    if (Gen) Guarded([&] { Component.Func = std::make_unique<TFuncText>(Gen->CloseReusable()); });
    Gen.reset();
  }

 private:
  template <typename TStep>
  void Guarded(TStep step) {
    try {
      step();
    } catch (...) {
      Component.FuncError = std::current_exception();
      Gen.reset();  // the nodes still to come are dropped unwritten
    }
  }

  TComponent& Component;
  TExprMemo* Memo;
  int Counter = 0;  // relative ids, as in every kept function
  std::unique_ptr<TFuncGen> Gen;
  bool Opened = false;
};

}  // namespace

std::string OutputPath(std::string_view source) {
  const std::string_view dir = DirPart(source);
  std::string_view name = source.substr(dir.size());
  if (EndsWith(name, ".vt")) name.remove_suffix(3);
  std::string out(dir);
  out += ReplaceChar(name, '.', '_');
  out += ".py";
  return out;
}

// ---------------------------------------------------------------------------
// Function names

std::string TNameTable::Candidate(const std::string& base, int number) {
  return number == 1 ? base : base + "_" + std::to_string(number);
}

std::string TNameTable::Claim(const std::string& base) {
  TSuffixes& suffixes = *Bases.TryAdd(base).first;
  // A released number below Next is the smallest free one, unless a name of
  // another base has taken it since.
  while (!suffixes.Freed.empty()) {
    const int number = *suffixes.Freed.begin();
    suffixes.Freed.erase(suffixes.Freed.begin());
    std::string name = Candidate(base, number);
    if (Names.TryAdd(name, true).second) return name;
  }
  for (;;) {
    std::string name = Candidate(base, suffixes.Next++);
    if (Names.TryAdd(name, true).second) return name;
  }
}

void TNameTable::NoteFree(const std::string& base, int number) {
  TSuffixes* suffixes = Bases.Find(base);
  if (suffixes != nullptr && number < suffixes->Next) suffixes->Freed.insert(number);
}

void TNameTable::Release(const std::string& name) {
  if (!Names.Erase(name)) return;
  // The name is the plain candidate of its own base, and the numbered
  // candidate of the base before a "_N" suffix (N >= 2, no leading zero).
  NoteFree(name, 1);
  const size_t underscore = name.rfind('_');
  if (underscore == std::string::npos) return;
  const std::string_view digits = std::string_view(name).substr(underscore + 1);
  // Nine digits fit an int; longer suffixes were never reached by counting.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return;
    number = number * 10 + (c - '0');
  }
  if (number >= 2) NoteFree(name.substr(0, underscore), number);
}

// ---------------------------------------------------------------------------
// Loading

TCompiler::TCompiler(const TStringArray& folders) {
  Folders.reserve(folders.size());
  for (const std::string& folder : folders) {
    std::string absolute = AbsolutePath(folder);
    if (!EndsWith(absolute, "/")) absolute += '/';
    Folders.push_back(std::move(absolute));
  }
  // Sorted, the folders inside a folder follow it directly.
  TStringArray sorted = Folders;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) FoldersApart = FoldersApart && !StartsWith(sorted[i], sorted[i - 1]);
}

TCompiler::~TCompiler() = default;

TComponent* TCompiler::FindCached(const std::string& path) const {
  const std::unique_ptr<TComponent>* found = Cache.Find(path);
  return found == nullptr ? nullptr : found->get();
}

std::string TCompiler::MangledName(const std::string& path, int folderIndex) {
  std::string_view below = path;
  if (folderIndex >= 0 && static_cast<size_t>(folderIndex) < Folders.size() &&
      StartsWith(below, Folders[static_cast<size_t>(folderIndex)])) {
    below.remove_prefix(Folders[static_cast<size_t>(folderIndex)].size());
  }
  if (EndsWith(below, ".vt")) below.remove_suffix(3);
  std::string base = "_c_";
  base.reserve(base.size() + below.size());
  for (char c : below) base += IsNameByte(static_cast<unsigned char>(c)) ? c : '_';
  return Names.Claim(base);
}

// The state of one Load. Imports are followed with an explicit stack rather
// than by recursion, so a chain of thousands of imports cannot exhaust the
// machine stack.
struct TCompiler::TLoadState {
  struct TFrame {
    TComponent* Component;
    size_t NextImport;  // index of the next import to load
  };
  // Components still loading, outermost first.
  std::vector<TFrame> Stack;
  // Every component created by this load -> the components of this load
  // that import it. Components cached before this load never fail with it
  // and never gain importers, so they need no entry.
  std::unordered_map<TComponent*, std::vector<TComponent*>> Importers;
  // An import led back to a component still loading (a cycle).
  bool MetLoading = false;
  // Paths imports looked for in vain, and the file whose reading failed.
  std::vector<std::string> Missed;
  std::string Unread;
  // The failed load whose kept failure ended this one, if any.
  std::optional<uint32_t> MetFailure;
};

TComponent* TCompiler::Load(const std::string& path, int folderIndex) {
  TLoadState state;
  try {
    TComponent* root = Begin(path, folderIndex, state);
    while (!state.Stack.empty()) {
      TLoadState::TFrame& frame = state.Stack.back();
      TComponent& component = *frame.Component;
      if (frame.NextImport == component.Deps.size()) {
        component.IndexDeps();
        component.Loading = false;
        state.Stack.pop_back();
        continue;
      }
      const size_t index = frame.NextImport++;  // `frame` may move once Begin pushes
      int targetIndex = -1;
      TComponent* imported = nullptr;  // found while resolving: already loaded
      const std::string target =
          ResolveImport(component, component.Doc->Imports[index], targetIndex, &imported, &state.Missed);
      if (imported == nullptr) imported = Begin(target, targetIndex, state);
      else state.MetLoading = state.MetLoading || imported->Loading;
      component.Deps[index].Component = imported;
      const auto importers = state.Importers.find(imported);
      if (importers != state.Importers.end()) importers->second.push_back(&component);
    }
    return root;
  } catch (...) {
    KeepFailure(state, std::current_exception());
    DropFailed(state);
    throw;
  }
}

TComponent* TCompiler::Begin(const std::string& path, int folderIndex, TLoadState& state) {
  std::string full = AbsolutePath(path);
  if (TComponent* cached = FindCached(full)) return cached;
  if (Failures.Size() != 0) {
    if (const TKeptFailure* kept = Failures.Find(FailureKey(full, folderIndex))) {
      state.MetFailure = kept->Load;
      std::rethrow_exception(kept->Failure);
    }
    // A file kept as failed under another folder is about to be loading, and
    // perhaps cached: a kept failure that met it failing no longer holds.
    if (FailedPaths.contains(full)) ForgetFailures();
  }
  TSourceFacts facts;
  std::string source;
  try {
    source = ReadTemplateText(full, facts);  // nothing is cached when this fails
  } catch (...) {
    state.Unread = full;
    throw;
  }

  auto owned = std::make_unique<TComponent>();
  TComponent& component = *owned;
  component.Path = full;
  component.FolderIndex = folderIndex;
  component.FuncName = MangledName(full, folderIndex);
  component.UsesAttrs = facts.HasAttrsWord;
  // Room on the load stack first, so that once cached the component is
  // surely on it and a failure drops it.
  if (state.Stack.size() == state.Stack.capacity()) state.Stack.reserve(state.Stack.size() * 2 + 8);
  state.Importers.try_emplace(&component);
  // Cached before its imports are loaded, so an import cycle leading back
  // here finds it instead of loading it again.
  Cache.TryAdd(full, std::move(owned));
  state.Stack.push_back({&component, 0});
  component.Loading = true;

  TFunctionSink sink(component, ReuseTranslations ? &Memo : nullptr);
  component.Reusable = ReuseFunctions && TFuncGen::CanReuse(facts);
  // The first component of a load is the file being compiled.
  component.KeepsSource = component.Reusable && state.Stack.size() == 1;
  component.Doc = ParseDocument(std::move(full), std::move(source), component.Reusable ? &sink : nullptr, &facts);
  if (sink.IsOpen()) {
    sink.Finish();
    component.ReleaseTree();
  } else {
    component.Args = ParseDefArgs(*component.Doc);
  }
  const std::vector<TImportDecl>& imports = component.Doc->Imports;
  component.Deps.resize(imports.size());
  for (size_t i = 0; i < imports.size(); ++i) component.Deps[i].Alias = imports[i].Alias;
  return &component;
}

// When no import of a failed load led back to a component still loading,
// each component on its stack fails again with the same error whenever it is
// loaded: what it imports before the failing branch is cached for good, and
// the branch leads to the same failure. Keeping the failure spares reading
// and parsing the chain again for every file that reaches it (a chain of n
// broken files would otherwise cost n^2 loads). A cycle can make a component
// first meet another failure when loaded on its own: those failures are not
// kept.
void TCompiler::KeepFailure(const TLoadState& state, const std::exception_ptr& failure) noexcept {
  if (!KeepFailures || state.MetLoading || state.Stack.empty()) return;
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const ECompileError&) {
    } catch (const EFileError&) {
    }
    // What the failure depends on first: a failure kept unwatched would
    // outlive a write that mends it.
    const auto load = static_cast<uint32_t>(FailedLoads.size());
    TFailedLoad& failed = FailedLoads.emplace_back();
    if (state.MetFailure) FailedLoads[*state.MetFailure].Dependents.push_back(load);
    for (const TLoadState::TFrame& frame : state.Stack) WatchFailureInput(frame.Component->Path, load);
    if (!state.Unread.empty()) WatchFailureInput(state.Unread, load);
    for (const std::string& missed : state.Missed) {
      if (std::string place = PlaceToCreate(missed); !place.empty()) FailureMisses[std::move(place)].push_back(load);
    }
    for (const TLoadState::TFrame& frame : state.Stack) {
      if (!FoldersApart) FailedPaths.insert(frame.Component->Path);
      std::string key = FailureKey(frame.Component->Path, frame.Component->FolderIndex);
      Failures.TryAdd(key, TKeptFailure{failure, load});
      failed.Keys.push_back(std::move(key));
    }
  } catch (...) {
    // Running out of memory may pass: not kept, and neither is a failure
    // there is no room to keep.
  }
}

std::string TCompiler::FailureKey(const std::string& path, int folderIndex) const {
  if (FoldersApart) return path;
  std::string key = path;
  key += '\0';  // no path holds one
  key += std::to_string(folderIndex);
  return key;
}

// A file a kept failure read: by its identity, since the run may write it
// under another name; or, gone since, by where it would be created again.
void TCompiler::WatchFailureInput(const std::string& path, uint32_t load) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    FailureReads[FileIdOf(info)].push_back(load);
  } else if (std::string place = PlaceToCreate(path); !place.empty()) {
    FailureMisses[std::move(place)].push_back(load);
  }
}

void TCompiler::NoteWritten(const std::string& path, int fd) {
  if (Failures.Size() == 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0) {
    if (auto read = FailureReads.extract(FileIdOf(info))) ForgetFailedLoads(std::move(read.mapped()));
  }
  if (!FailureMisses.empty()) {
    const std::string real = RealPath(path);
    if (real.empty()) return;
    if (auto missed = FailureMisses.extract(real)) ForgetFailedLoads(std::move(missed.mapped()));
  }
}

void TCompiler::ForgetFailedLoads(std::vector<uint32_t> loads) {
  while (!loads.empty()) {
    TFailedLoad& failed = FailedLoads[loads.back()];
    const uint32_t load = loads.back();
    loads.pop_back();
    for (const std::string& key : failed.Keys) {
      const TKeptFailure* kept = Failures.Find(key);
      if (kept != nullptr && kept->Load == load) Failures.Erase(key);
    }
    failed.Keys.clear();
    loads.insert(loads.end(), failed.Dependents.begin(), failed.Dependents.end());
    failed.Dependents.clear();  // each load is forgotten once
  }
}

void TCompiler::ForgetFailures() {
  Failures.Clear();
  FailedLoads.clear();
  FailedPaths.clear();
  FailureReads.clear();
  FailureMisses.clear();
}

// A failed load discards every component still loading. Components that
// finished during the same load stay cached, unless they import, directly
// or through others, a discarded one: they go too, so no cached component
// ever refers to a freed one. They are loaded again (and fail again) when a
// later file reaches them.
void TCompiler::DropFailed(TLoadState& state) {
  std::vector<TComponent*> dropped;
  std::unordered_set<TComponent*> marked;
  for (const TLoadState::TFrame& frame : state.Stack) {
    if (marked.insert(frame.Component).second) dropped.push_back(frame.Component);
  }
  // Each component is marked once and its importers scanned once.
  for (size_t next = 0; next < dropped.size(); ++next) {
    for (TComponent* importer : state.Importers[dropped[next]]) {
      if (marked.insert(importer).second) dropped.push_back(importer);
    }
  }
  for (TComponent* component : dropped) Drop(*component);
}

void TCompiler::Drop(TComponent& component) {
  Names.Release(component.FuncName);
  Cache.Erase(component.Path);  // frees the component
}

// ---------------------------------------------------------------------------
// Import resolution

bool TCompiler::IsKnownFile(const std::string& path, TComponent** cached) const {
  // A loaded component was read as a file in this run: no need to ask again.
  TComponent* const loaded = FindCached(path);
  if (cached != nullptr) *cached = loaded;
  return loaded != nullptr || FileExists(path);
}

std::string TCompiler::ResolveImport(const TComponent& component, const TImportDecl& import, int& folderIndex,
                                     TComponent** cached, std::vector<std::string>* missed) {
  folderIndex = -1;
  const std::string& text = import.Path;
  const auto fail = [&](const std::string& message) {
    CompileError(component.Doc->FileName, component.Doc->Source, import.Pos, message);
  };

  if (StartsWith(text, ".")) {
    const std::string& home = Folders.at(static_cast<size_t>(component.FolderIndex));
    const std::string candidate = ResolveBelow(DirPart(component.Path), text);
    if (!StartsWith(candidate, home)) fail("Import `" + text + "` goes outside of the folder " + home);
    if (!IsKnownFile(candidate, cached)) {
      if (missed != nullptr) missed->push_back(candidate);
      fail("Cannot find `" + text + "` (looked for " + candidate + ")");
    }
    folderIndex = component.FolderIndex;
    return candidate;
  }
  if (StartsWith(text, "@")) fail("Prefixed imports (`@name/...`) are not supported by vantle");

  for (size_t i = 0; i < Folders.size(); ++i) {
    const std::string candidate = ResolveBelow(Folders[i], text);
    // A text such as sub/../../x.vt leaves the folder: skipped like a missing file.
    if (!StartsWith(candidate, Folders[i])) continue;
    if (IsKnownFile(candidate, cached)) {
      folderIndex = static_cast<int>(i);
      return candidate;
    }
    if (missed != nullptr) missed->push_back(candidate);
  }
  fail("Cannot find `" + text + "` in any of the folders");
  return {};  // not reached: fail raises
}

// ---------------------------------------------------------------------------
// Module assembly

std::string TCompiler::CompileModule(TComponent& root) {
  TModuleText module;
  BuildModule(root, module);
  std::string text = module.Join();
  FinishModule(root, module);
  return text;
}

void TCompiler::FinishModule(TComponent& root, TModuleText& module) {
  module.Clear();
  if (root.KeepsSource) root.Func.reset();
}

void TCompiler::BuildModule(TComponent& root, TModuleText& module) {
  module.Clear();
  // Walk: components in depth-first post-order (imports first, the root
  // last, each once); css and js entries in pre-order. Iterative for the
  // same reason as Load. A component is visited in this walk when its
  // WalkMark holds this walk's number.
  const uint64_t walkMark = ++WalkCount;
  // Lists reused from module to module.
  std::vector<TComponent*>& order = Scratch.Order;
  std::vector<std::pair<TComponent*, size_t>>& walk = Scratch.Walk;  // component, next import
  std::string& css = Scratch.Css;
  std::string& js = Scratch.Js;
  order.clear();
  walk.clear();
  css.clear();
  js.clear();
  // Each entry (as its tuple item) the first time its folded text is met in
  // this walk.
  const auto addUnique = [walkMark](const TStringArray& items, const std::vector<uint32_t>& ids,
                                    std::vector<uint64_t>& lastWalk, std::string& list) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (lastWalk[ids[i]] == walkMark) continue;
      lastWalk[ids[i]] = walkMark;
      list += items[i];
    }
  };
  const auto enter = [&](TComponent* component) {
    if (component == nullptr || component->WalkMark == walkMark) return;
    component->WalkMark = walkMark;
    NumberAssets(*component);
    addUnique(component->CssItems, component->CssIds, CssWalk, css);
    addUnique(component->JsItems, component->JsIds, JsWalk, js);
    walk.emplace_back(component, 0);
  };
  enter(&root);
  while (!walk.empty()) {
    auto& [component, next] = walk.back();
    if (next < component->Deps.size()) {
      TComponent* imported = component->Deps[next++].Component;
      enter(imported);  // may invalidate `component` and `next`
    } else {
      order.push_back(component);
      walk.pop_back();
    }
  }

  std::string& head = Scratch.Head;
  head.clear();
  // The fixed lines, the lists and about a SOURCES entry per component.
  head.reserve(512 + css.size() + js.size() + 64 * order.size());
  head += "# Generated by vantle from ";
  AppendCommentText(head, FilePart(root.Path));
  head +=
      ". Do not edit.\n"
      "from vantle.runtime import UNDEFINED, Attrs, Loop, concat, escape, getattr_, getitem, has_attr\n"
      "from vantle.filters import FILTERS as _FILTERS\n"
      "from vantle.tests import TESTS as _TESTS\n"
      "\n"
      "_s = str\n"
      "\n"
      "VANTLE_FORMAT = ";
  head += std::to_string(kModuleFormat);
  head += '\n';
  head += "CSS = (";
  head += css;
  head += ")\nJS = (";
  head += js;
  head += ")\n";
  head += "SOURCES = (";
  const std::string_view rootFolder = DirPart(root.Path);
  std::vector<std::string_view>& rootNames = Scratch.RootNames;  // split only when an entry is to be made
  std::string& source = Scratch.Source;
  rootNames.clear();
  for (TComponent* component : order) {
    if (component->SourceFolder != rootFolder || component->SourceItem.empty()) {
      if (rootNames.empty()) rootNames = FolderNames(root.Path);
      source.clear();
      AppendRelativeSourcePath(source, rootNames, component->Path);
      // The path goes into the module (the root's name in its first line
      // too), which Python reads as UTF-8.
      if (!IsValidUtf8(source)) {
        throw ECompileError(root.Path, 1, 1, "Source path " + source + " is not valid UTF-8");
      }
      component->SourceFolder = rootFolder;
      component->SourceItem = PyStr(source);
      component->SourceItem += ", ";
    }
    head += component->SourceItem;
  }
  head += ")\n\n\n";
  module.AddText(head);

  // Every function is followed by two blank lines: the next one's, or the
  // render line's.
  constexpr std::string_view kAfterFunction = "\n\n";
  int counter = 0;  // shared by every function of the module
  for (TComponent* component : order) {
    if (const TFuncText* func = KeptFunction(*component, counter)) {
      module.AddFunc(*func, counter, kAfterFunction);
      counter += func->IdCount;
    } else {
      TFuncGen gen(*component, &counter, ReuseTranslations ? &Memo : nullptr);
      module.AddText(gen.Generate());
      module.AddText(kAfterFunction);
    }
  }
  module.AddText("render = ");
  module.AddText(root.FuncName);
  module.AddText("\n");
}

void TCompiler::NumberAssets(TComponent& component) {
  if (component.HasAssetIds) return;
  // An entry whose folded text the component lists before can never be
  // listed by a module: it is dropped here rather than skipped by every one.
  const auto number = [&](const TStringArray& entries, std::vector<uint32_t>& ids, TStringArray& items) {
    ids.clear();
    items.clear();
    const uint64_t list = ++AssetListCount;
    for (const std::string& entry : entries) {
      const uint32_t id = *AssetIds.TryAdd(FoldCase(entry), static_cast<uint32_t>(AssetIds.Size())).first;
      if (id >= AssetLastList.size()) AssetLastList.resize(AssetIds.Size(), 0);
      if (AssetLastList[id] == list) continue;
      AssetLastList[id] = list;
      ids.push_back(id);
      std::string& item = items.emplace_back();
      AppendPyStr(item, entry);
      item += ", ";
    }
  };
  number(component.Doc->Css, component.CssIds, component.CssItems);
  number(component.Doc->Js, component.JsIds, component.JsItems);
  CssWalk.resize(AssetIds.Size(), 0);
  JsWalk.resize(AssetIds.Size(), 0);
  component.HasAssetIds = true;
}

const TFuncText* TCompiler::KeptFunction(TComponent& component, int base) {
  if (component.FuncError) std::rethrow_exception(component.FuncError);
  // A function made for its own module only is still here when that module
  // was not written; any other base needs it made again, ids marked.
  if (component.Func && component.Func->IdsWrittenAt >= 0 && component.Func->IdsWrittenAt != base)
    component.Func.reset();
  if (component.Func) return component.Func.get();
  if (!component.Reusable) return nullptr;
  int counter = 0;  // relative ids: each module adds its own base
  try {
    if (component.TreeReleased) {
      // Its function was dropped (FinishModule): made again from the kept
      // source, it is kept from now on.
      component.KeepsSource = false;
      ParseKeptSource(component);
    }
    TFuncGen gen(component, &counter, ReuseTranslations ? &Memo : nullptr);
    // Still keeping its source, the component is the file being compiled,
    // and its function is dropped once this module is written.
    component.Func = std::make_unique<TFuncText>(gen.GenerateReusable(component.KeepsSource ? base : -1));
  } catch (...) {
    // Any failure, not only a compile error, is kept: generating frees the
    // tree as it goes, and parsing a kept source again takes the source,
    // so there is no generating it again.
    component.FuncError = std::current_exception();
    component.ReleaseTree();
    throw;
  }
  component.ReleaseTree();
  return component.Func.get();
}

void TCompiler::ParseKeptSource(TComponent& component) {
  std::string source = std::move(component.Doc->Source);
  component.Doc = ParseDocument(component.Path, std::move(source));
  component.TreeReleased = false;
}

// ---------------------------------------------------------------------------
// Module text

void TModuleText::AddText(std::string_view text) {
  // Text joins the part before it (after its function, if it has one), so a
  // module holds a part per function and no more.
  if (Parts.empty()) Parts.emplace_back();
  Parts.back().Text += text;
}

void TModuleText::AddFunc(const TFuncText& func, int base, std::string_view after) {
  Parts.push_back({&func, base, std::string(after)});
}

std::string TModuleText::Join() const {
  std::string out;
  Visit([&](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace vantle
