// The record of one loaded component: its file, its parsed document, its
// definition arguments, its imports and its unique Python function name.
// Components are created and owned by the compiler's cache (compiler.h);
// everything else refers to them by plain pointer or reference.
#pragma once

#include <charconv>
#include <exception>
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

// A render function generated once and placed into any number of modules:
// its text with a place held for every temporary id (Skip bytes that the id
// replaces, possibly none), and where each id goes. Ids are
// numbered 1, 2, ... in the order the generator drew them; in a module whose
// id counter stood at `base` before the function, id n is written base + n.
// The text comes in a few consecutive pieces, so that a large function is
// never held twice while it is made.
struct TFuncText {
  struct TIdSlot {
    size_t Offset;    // where the id's digits go in the piece's Text
    int Id;           // 1-based, relative to the function's first id
    size_t Skip = 0;  // bytes of Text at Offset that the id replaces
  };
  struct TPiece {
    std::string Text;
    std::vector<TIdSlot> Slots;  // ascending Offset
  };
  std::vector<TPiece> Pieces;
  int IdCount = 0;  // ids the function draws
  // When not negative, the ids are written into the text as they read at
  // this base, and no piece has slots: the function of a file compiled on
  // its own, made for its module and dropped once that is written. It
  // serves no other base.
  int IdsWrittenAt = -1;

  // Appends the function with its ids counted from `base` to `out`.
  void AppendTo(std::string& out, int base) const;
  // Calls `sink` with each stretch of that text in order: the stretches
  // between ids, viewed where they are kept, and the ids' digits.
  template <typename TSink>
  void Expand(int base, TSink&& sink) const {
    char digits[16];
    for (const TPiece& piece : Pieces) {
      const std::string_view text = piece.Text;
      size_t done = 0;
      for (const TIdSlot& slot : piece.Slots) {
        sink(text.substr(done, slot.Offset - done));
        const char* end = std::to_chars(digits, digits + sizeof digits, base + slot.Id).ptr;
        sink(std::string_view(digits, static_cast<size_t>(end - digits)));
        done = slot.Offset + slot.Skip;
      }
      sink(text.substr(done));
    }
  }
};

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
  // Indexes the aliases of Deps for FindDep, unless there are so few that a
  // scan is quicker; an index that no longer matches Deps in length is ignored.
  void IndexDeps();
  static constexpr size_t kScannedDeps = 16;

  // What a module walk reads of every component it reaches, first and
  // together: a walk passes dozens of components per module.
  //
  // The number of the last module walk that reached the component (the
  // compiler counts its walks), so a walk needs no set of its own.
  uint64_t WalkMark = 0;
  std::vector<TDep> Deps;  // one entry per import, in declaration order
  // The render function, generated for the first module that needs it and
  // reused by every later one; or the failure its generation raised (a
  // compile error, as a rule), which every module that includes the
  // component raises again. Once either is set, the document keeps only its
  // header data (see ReleaseTree).
  std::unique_ptr<TFuncText> Func;
  std::exception_ptr FuncError;
  // The Css and Js entries as numbers of the run's asset table (one number
  // per entry text under the lower-case table), and as items of a Python
  // tuple (the literal and ", "); filled on the first walk.
  bool HasAssetIds = false;
  std::vector<uint32_t> CssIds;
  std::vector<uint32_t> JsIds;
  TStringArray CssItems;
  TStringArray JsItems;
  // The component's SOURCES tuple item (a Python literal and ", ") in
  // modules whose root lies in the folder SourceFolder: modules of one
  // folder come one after another, so the item is mostly made once per folder.
  std::string SourceFolder;
  std::string SourceItem;

  std::string Path;                // absolute path of the .vt file; the cache key
  int FolderIndex = 0;             // the folder of the run it was loaded under
  std::string FuncName;            // unique Python function name of the run
  std::unique_ptr<TDocument> Doc;  // the parsed template; owned
  TArgArray Args;                  // the definition arguments
  bool UsesAttrs = false;          // "attrs" occurs anywhere in the raw source
  bool Reusable = false;           // its function is kept for reuse (reuse on, no id mark in the source)
  // The root of its load keeps its source when the tree is released: its
  // function is dropped once its own module is written (most files are
  // included by no other), and made again from the source for a later
  // module that includes it, if one does.
  bool KeepsSource = false;
  bool TreeReleased = false;  // ReleaseTree has run since the last parse
  bool Loading = false;       // on the stack of the load in progress

  // Frees the node tree, and the source text unless KeepsSource: nothing
  // reads them once the function (or its error) is kept, so a run holds one
  // small record per component instead of every template it has seen.
  void ReleaseTree();

 private:
  // Alias -> position in Deps of its first entry, taken by IndexDeps when
  // Deps held IndexedDeps entries.
  std::unordered_map<std::string, size_t, TStringHash, std::equal_to<>> DepIndex;
  size_t IndexedDeps = 0;
};

}  // namespace vantle
