// The render-function generator: writes the Python render function of one
// component from its document tree. One generator serves one component of one
// module; every generator of a module shares the module's id counter, so the
// temporary names it invents (_b1, _l2, _fill3, ...) never repeat in a module.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/component.h"
#include "expr/expr.h"
#include "util/util.h"

namespace vantle {

class TOutputRun;

// Limits of the Python that runs generated modules (CPython 3.12), checked
// while writing so that a template beyond them fails to compile rather than
// give a module that fails to load.
// Statically nested blocks in one function: `for` is the only such block
// the generator writes, and each def (_fillN, _rN) starts its own count.
inline constexpr int kMaxLoopsPerFunction = 20;
// Indentation levels of one line: the tokenizer refuses a 100th.
inline constexpr int kMaxIndent = 99;

class TFuncGen {
 public:
  // `component` and the integer behind `counter` must outlive the generator;
  // the counter belongs to the module being assembled. `memo`, when given,
  // serves translations of expressions met before, in this function or in
  // any other generated with it, and must outlive the generator.
  TFuncGen(TComponent& component, int* counter, TExprMemo* memo = nullptr);
  // The same for a document that is not (yet) the component's own: one
  // being parsed, whose nodes are handed over as the parse completes them.
  TFuncGen(TComponent& component, const TDocument& doc, int* counter, TExprMemo* memo);
  ~TFuncGen();
  TFuncGen(const TFuncGen&) = delete;
  TFuncGen& operator=(const TFuncGen&) = delete;

  // The whole render function: "def ...", one line per statement, ending
  // with the line feed of its `return` line. Call once.
  std::string Generate();
  // The same function in the form that any module can reuse: the text with
  // the places of its ids (TFuncText). The counter must stand at
  // 0. Call once, instead of Generate. The document's top-level nodes are
  // freed as they are written, so that a large template's tree gives back
  // its memory while the function grows: the tree is of no further use.
  // With `idsWrittenAt` not negative (and at most kMostWrittenBase), the
  // ids are written as they read at that base (TFuncText::IdsWrittenAt),
  // for a function that serves one module.
  TFuncText GenerateReusable(int idsWrittenAt = -1);
  // The largest base whose ids never take more room than their marks.
  static constexpr int kMostWrittenBase = 990;
  // Whether GenerateReusable serves a template with these facts: ids are
  // marked in the text with NUL bytes, and every other byte of the text is
  // fixed or comes from the template, so a template without NUL bytes
  // cannot be mistaken for a mark.
  static bool CanReuse(const TSourceFacts& facts);

  // GenerateReusable in steps, for top-level nodes that arrive one by one:
  // OpenReusable, then WriteTopLevel for each node in order (the node may
  // be freed once it returns), then CloseReusable. The component's Args
  // must be set before OpenReusable, which takes `idsWrittenAt` as
  // GenerateReusable does.
  void OpenReusable(int idsWrittenAt = -1);
  void WriteTopLevel(const TNode& node);
  TFuncText CloseReusable();

  // Advances the shared counter and returns its new value as decimal text.
  std::string NextId();
  // A translator over `text`, which starts at the 1-based source offset
  // `pos`; made in place by the caller (it is large, and one is made for
  // every expression and statement).
  TExprTranslator Translator(std::string_view text, int pos, TScope& scope);
  // Takes over the filter / test flags of a translator that succeeded.
  void Absorb(const TExprTranslator& translator);
  // The Python text of one template expression.
  std::string Expr(std::string_view text, int pos, TScope& scope);
  // The same, appended to `out`.
  void AppendExpr(std::string& out, std::string_view text, int pos, TScope& scope);

  // Emitters: each writes statements at the writer's current indent and
  // sends output through the append function named `appendName`.
  void EmitNodes(TWriter& w, const TNodeList& nodes, TScope& scope, std::string_view appendName);
  // EmitNodes, then `pass` when nothing was written.
  void EmitBody(TWriter& w, const TNodeList& nodes, TScope& scope, std::string_view appendName);
  // A nested output list _b<id> with its append _a<id>, filled from `nodes`.
  void EmitBuffer(TWriter& w, std::string_view id, const TNodeList& nodes, TScope& scope);
  void EmitIf(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitFilter(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitCall(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitSlot(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitFor(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitComponent(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);

  bool UsesFilters = false;
  bool UsesTests = false;

 private:
  void EmitSet(TWriter& w, const TNode& node, TScope& scope);
  // Adds `name`, assigned by the code being written, to `scope` and notes
  // it for the def that code belongs to.
  void AddAssigned(TScope& scope, std::string_view name);
  // Appends ", name=name" for each name that `def` passes in.
  static void AppendCapturedParams(std::string& out, const TDefNames& def, bool ofRecursiveLoop);
  // Shared by EmitFilter and EmitCall: the body into a buffer, then the head
  // applied to the joined buffer.
  void EmitBlockOverBuffer(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName,
                           bool isCall);
  // What `text`, at source offset `pos`, translates to as a text of `kind`:
  // served from the memo where its translation holds in `scope`, else made
  // by `make(translator, fresh)` and kept. Valid until the next translation.
  template <typename TMake>
  TServed Translate(TMemoKind kind, std::string_view text, int pos, TScope& scope, TMake make);
  // The function in steps: Open writes the body's start and the scope of
  // the arguments, WriteTopLevel each top-level node, and Close returns the
  // function as consecutive parts: the head, then the body in chunks.
  void Open();
  std::vector<std::string> Close();
  // A cut part of the reusable function, its ids marked or written.
  TFuncText::TPiece KeptPiece(std::string text);
  // Writes one node of a list whose output run is `run`.
  void EmitNode(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName, TOutputRun& run);
  [[noreturn]] void Fail(int pos, const std::string& message) const;
  // Refuses the construct at `pos` when the Python block it opens would put
  // its body at indentation `bodyIndent` beyond kMaxIndent.
  void CheckIndent(int bodyIndent, int pos) const;

  TComponent& Component;
  const TDocument& Doc;
  int* Counter;
  TExprMemo* Memo;
  // The translation being made; it stays here when the memo does not keep it.
  TTranslation Fresh;

  bool MarkIds = false;  // NextId writes marks for GenerateReusable
  // The `for` statements around the code being written, within its Python
  // function (a def starts again from 0).
  int LoopDepth = 0;
  // The innermost part of the code being written that runs on some paths
  // only (TSomePaths): the scope it writes to, and the names it assigns
  // there that were not bound before it.
  struct TPathPart {
    TScope* Scope;
    TStringArray Names;
  };
  class TSomePaths;
  TPathPart* Part = nullptr;
  // The function's top level: the scope of its arguments and the writer of
  // its body, and the finished chunks of that body.
  TScope TopScope;
  TWriter Body{1};
  std::vector<std::string> Chunks;
  // The reusable function being made, which takes the body's chunks instead,
  // and room for the id slots of a chunk while its marks are found.
  std::optional<TFuncText> Kept;
  std::vector<TFuncText::TIdSlot> Slots;
  // Output runs by depth of nesting of the node lists being written, reused
  // from list to list.
  std::vector<std::unique_ptr<TOutputRun>> Runs;
  size_t RunDepth = 0;
  // The body and else writers of `for` loops by depth of nesting, reused
  // from loop to loop. A deque: a nested loop may add a pair while the
  // pairs around it are in use.
  std::deque<std::pair<TWriter, TWriter>> ForWriters;
  size_t ForDepth = 0;
};

}  // namespace vantle
