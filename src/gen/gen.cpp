#include "gen/gen.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "compiler/component.h"
#include "expr/expr.h"
#include "parser/defs.h"
#include "parser/parser.h"
#include "util/errors.h"

namespace vantle {

// Literal pieces are appended as views: their length is known here, not
// counted again at every append.
using namespace std::string_view_literals;

namespace {

// Keyword names that the call of a component passes itself; an attribute
// using one sends every attribute of its tag through the dictionary instead.
const TStringArray kReservedKeywords = {"content", "_globals", "_fills"};

// A list that may be absent in a tree built by hand reads as empty.
const TNodeList& ListOrEmpty(const std::unique_ptr<TNodeList>& list) {
  static const TNodeList kEmpty;
  return list ? *list : kEmpty;
}

}  // namespace

// One run of output between two statements: literal text and expression
// pieces in order, written as a single output call when flushed. Literal
// pieces are views into the document (which outlives the run); the Python
// texts of expressions sit in one buffer. Runs are reused from one node list
// to the next (TFuncGen::Runs), so that buffer is too.
class TOutputRun {
 public:
  void AddText(std::string_view text) {
    if (text.empty()) return;
    Pieces.push_back({text, 0, 0, false});
  }

  // The buffer to translate an expression into; EndExpr makes a piece of
  // what was appended since.
  std::string& StartExpr() {
    ExprStart = Store.size();
    return Store;
  }
  void EndExpr() {
    Pieces.push_back({{}, ExprStart, Store.size() - ExprStart, true});
    ++ExprCount;
  }

  // Writes the output call for the collected pieces, if any, and starts
  // over. Neighbouring literal pieces read as one text. One call per run of
  // output: its string appends are inlined, whatever budget the rest of the
  // file leaves the inliner.
  [[gnu::flatten]] void Flush(TWriter& w, std::string_view appendName) {
    if (Pieces.empty()) return;
    std::string& line = w.StartLine();
    line += appendName;
    if (ExprCount == 1 && Pieces.size() == 1) {
      line += "(_s("sv;
      line += Store;
      line += "))"sv;
    } else if (ExprCount == 0) {
      line += "('"sv;
      for (const TPiece& piece : Pieces) AppendPyStrContent(line, piece.Text);
      line += "')"sv;
    } else {
      line += "(f'"sv;
      for (const TPiece& piece : Pieces) {
        if (piece.IsExpr) {
          line += "{("sv;
          line.append(Store, piece.Offset, piece.Size);
          line += ")!s}"sv;
        } else {
          AppendFStringContent(line, piece.Text);
        }
      }
      line += "')"sv;
    }
    w.EndLine();
    Clear();
  }

  void Clear() {
    Store.clear();
    Pieces.clear();
    ExprCount = 0;
  }

 private:
  struct TPiece {
    std::string_view Text;  // a literal piece
    size_t Offset;          // an expression piece: its text in Store
    size_t Size;
    bool IsExpr;
  };

  std::string Store;
  std::vector<TPiece> Pieces;
  size_t ExprStart = 0;
  int ExprCount = 0;
};

namespace {

// Sets a depth for a while (the loop depth inside a body or a def, the
// nesting of output runs) and puts the old value back, also when an error
// passes.
template <typename T>
class TDepthScope {
 public:
  TDepthScope(T& slot, T value) : Slot(slot), Saved(slot) { slot = value; }
  ~TDepthScope() { Slot = Saved; }
  TDepthScope(const TDepthScope&) = delete;
  TDepthScope& operator=(const TDepthScope&) = delete;

 private:
  T& Slot;
  T Saved;
};

// Opens `"".join(<list>)`, the text collected in an output list: the list's
// name and ")" follow.
constexpr std::string_view kJoin = "\"\".join(";

}  // namespace

TFuncGen::TFuncGen(TComponent& component, int* counter, TExprMemo* memo)
    : TFuncGen(component, *component.Doc, counter, memo) {}

TFuncGen::TFuncGen(TComponent& component, const TDocument& doc, int* counter, TExprMemo* memo)
    : Component(component), Doc(doc), Counter(counter), Memo(memo) {}

TFuncGen::~TFuncGen() = default;

// The function's body is cut into parts of about this size between
// top-level nodes: a large function is never copied to a doubled buffer as
// it grows, nor joined when it is kept (TFuncText). A part this small is
// still in the cache when it is searched for id marks as it is cut.
constexpr size_t kChunkSize = size_t{1} << 18;

// Marks an id for GenerateReusable: NUL, the relative id in decimal, NUL.
constexpr char kIdMark = '\0';

std::string TFuncGen::NextId() {
  ++*Counter;
  if (!MarkIds) return std::to_string(*Counter);
  std::string mark(1, kIdMark);
  mark += std::to_string(*Counter);
  mark += kIdMark;
  return mark;
}

bool TFuncGen::CanReuse(const TSourceFacts& facts) {
  static_assert(kIdMark == '\0', "the facts tell NUL bytes");
  return !facts.HasNul;
}

namespace {

// A piece of reusable function text: the marks stay in the text, and each
// becomes a slot that the id replaces.
TFuncText::TPiece MarkedPiece(std::string text, std::vector<TFuncText::TIdSlot>& scratch) {
  TFuncText::TPiece piece;
  piece.Text = std::move(text);
  const char* const begin = piece.Text.data();
  const char* const end = begin + piece.Text.size();
  // The slots are gathered in `scratch` (reused from piece to piece) and
  // kept in a vector of their exact number.
  scratch.clear();
  for (const char* open = begin; (open = static_cast<const char*>(std::memchr(open, kIdMark, end - open)));) {
    const char* digit = open + 1;
    int id = 0;
    for (; *digit != kIdMark; ++digit) id = id * 10 + (*digit - '0');
    scratch.push_back({static_cast<size_t>(open - begin), id, static_cast<size_t>(digit + 1 - open)});
    open = digit + 1;
  }
  piece.Slots.assign(scratch.begin(), scratch.end());
  // Kept for the whole run: without much slack of growth. Large chunks are
  // reserved near their size (WriteTopLevel), so they are not copied.
  if (piece.Text.capacity() - piece.Text.size() > piece.Text.size() / 4) piece.Text.shrink_to_fit();
  return piece;
}

// A piece whose ids are written as they read at `base`, at most
// TFuncGen::kMostWrittenBase: each mark (NUL, the relative id, NUL) becomes
// the digits of base + id, which never take more room than the mark, so the
// text is rewritten in place while it is still in the cache.
TFuncText::TPiece PieceWithIdsWritten(std::string text, int base) {
  char* const begin = text.data();
  const char* const end = begin + text.size();
  char* out = static_cast<char*>(std::memchr(begin, kIdMark, text.size()));
  if (out != nullptr) {
    for (const char* in = out; in < end;) {
      const char* digit = in + 1;
      int id = 0;
      for (; *digit != kIdMark; ++digit) id = id * 10 + (*digit - '0');
      out = std::to_chars(out, out + (digit + 1 - in), base + id).ptr;
      in = digit + 1;
      const char* next = static_cast<const char*>(std::memchr(in, kIdMark, static_cast<size_t>(end - in)));
      if (next == nullptr) next = end;
      std::memmove(out, in, static_cast<size_t>(next - in));
      out += next - in;
      in = next;
    }
    text.resize(static_cast<size_t>(out - begin));
  }
  return {std::move(text), {}};
}

}  // namespace

TFuncText::TPiece TFuncGen::KeptPiece(std::string text) {
  if (Kept->IdsWrittenAt >= 0) return PieceWithIdsWritten(std::move(text), Kept->IdsWrittenAt);
  return MarkedPiece(std::move(text), Slots);
}

TFuncText TFuncGen::GenerateReusable(int idsWrittenAt) {
  OpenReusable(idsWrittenAt);
  // Each top-level node is freed once written (output runs copy their
  // text), so a large template's tree gives its memory back as the
  // function grows.
  for (auto& node : Component.Doc->Nodes.Items) {
    WriteTopLevel(*node);
    node.reset();
  }
  return CloseReusable();
}

void TFuncGen::OpenReusable(int idsWrittenAt) {
  // Ids are drawn as marks either way: the translations kept for the run
  // may then serve other loops (see Translate).
  MarkIds = true;
  // The body's chunks are kept as they are cut, while still in the cache:
  // the parts left are the head and the end of the body.
  Kept.emplace();
  // A mark of relative id n takes the digits of n and two bytes more;
  // base + n fits in that room for every n while base + 9 has three digits
  // (for n of two digits or more, the room grows a hundredfold).
  Kept->IdsWrittenAt = idsWrittenAt <= kMostWrittenBase ? idsWrittenAt : -1;
  Open();
}

TFuncText TFuncGen::CloseReusable() {
  std::vector<std::string> parts = Close();
  TFuncText::TPiece head = KeptPiece(std::move(parts.front()));
  Kept->Pieces.push_back(KeptPiece(std::move(parts.back())));
  TFuncText func = std::move(*Kept);
  Kept.reset();
  func.Pieces.insert(func.Pieces.begin(), std::move(head));
  func.IdCount = *Counter;
  return func;
}

TExprTranslator TFuncGen::Translator(std::string_view text, int pos, TScope& scope) {
  return TExprTranslator(Doc.FileName, Doc.Source, text, pos, &scope);
}

void TFuncGen::Absorb(const TExprTranslator& translator) {
  UsesFilters = UsesFilters || translator.UsesFilters;
  UsesTests = UsesTests || translator.UsesTests;
}

std::string TFuncGen::Expr(std::string_view text, int pos, TScope& scope) {
  std::string python;
  AppendExpr(python, text, pos, scope);
  return python;
}

template <typename TMake>
TServed TFuncGen::Translate(TMemoKind kind, std::string_view text, int pos, TScope& scope, TMake make) {
  if (const TServed served = Memo ? Memo->Find(kind, text, scope) : TServed(); served.Known) {
    UsesFilters = UsesFilters || served.Known->UsesFilters;
    UsesTests = UsesTests || served.Known->UsesTests;
    return served;
  }
  TExprTranslator translator = Translator(text, pos, scope);
  Fresh = TTranslation();
  if (Memo && Memo->Accepts(kind, text)) translator.Queries = &Fresh.Queries;
  make(translator, Fresh);
  Absorb(translator);
  if (!translator.Queries || !Fresh.HoldsElsewhere()) return {&Fresh, {}, {}};
  Fresh.UsesFilters = translator.UsesFilters;
  Fresh.UsesTests = translator.UsesTests;
  // Loop variables drawn as marks (NextId) are the only place marks occur.
  Fresh.Renamable = MarkIds;
  return {&Memo->Keep(kind, text, std::move(Fresh)), {}, {}};
}

void TFuncGen::AppendExpr(std::string& out, std::string_view text, int pos, TScope& scope) {
  const auto make = [](TExprTranslator& translator, TTranslation& fresh) { translator.TranslateInto(fresh.Python); };
  const TServed served = Translate(mkExpr, text, pos, scope, make);
  served.Append(out, served.Known->Python);
}

void TFuncGen::Fail(int pos, const std::string& message) const {
  CompileError(Doc.FileName, Doc.Source, pos, message);
}

void TFuncGen::CheckIndent(int bodyIndent, int pos) const {
  if (bodyIndent > kMaxIndent)
    Fail(pos, "Too deeply nested: Python allows at most " + std::to_string(kMaxIndent) + " levels of indentation");
}

std::string TFuncGen::Generate() {
  Open();
  for (const auto& node : Doc.Nodes.Items) WriteTopLevel(*node);
  std::vector<std::string> parts = Close();
  size_t size = 0;
  for (const std::string& part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string& part : parts) {
    text += part;
    std::string().swap(part);
  }
  return text;
}

void TFuncGen::Open() {
  Chunks.clear();
  // Every argument is a local, then the names every function provides.
  for (const TArg& arg : Component.Args) TopScope.Add(arg.Name);
  for (const char* name : {"content", "attrs", "_globals", "_fills"}) TopScope.Add(name);
  // The body comes first: the prologue depends on what its translations used.
  Body.Line("_b = []");
  Body.Line("_a = _b.append");
  // The top level's output run, held open from node to node.
  if (Runs.empty()) Runs.push_back(std::make_unique<TOutputRun>());
  Runs[0]->Clear();
  RunDepth = 1;
}

void TFuncGen::WriteTopLevel(const TNode& node) {
  if (Body.Text().size() >= kChunkSize) {
    if (Kept) Kept->Pieces.push_back(KeptPiece(Body.TakeText()));
    else Chunks.push_back(Body.TakeText());
    // The next chunk fills about as much: the room beyond is for the node
    // that crosses the size, touched only if it is written.
    Body.Reserve(kChunkSize + kChunkSize / 4);
    Body.PrefaultRoom(kChunkSize);
  }
  EmitNode(Body, node, TopScope, "_a", *Runs[0]);
}

std::vector<std::string> TFuncGen::Close() {
  Runs[0]->Flush(Body, "_a");
  RunDepth = 0;
  Body.Line({"return ", kJoin, "_b).lstrip()"});

  // Every parameter is keyword-only.
  std::string params = "*";
  bool hasContentArg = false;
  bool hasAttrsArg = false;
  for (const TArg& arg : Component.Args) {
    params += ", "sv;
    params += arg.Name;
    if (!arg.Annotation.empty()) {
      params += ": "sv;
      params += arg.Annotation;
    }
    if (arg.HasDefault) {
      params += '=';
      params += arg.Default;
    }
    hasContentArg = hasContentArg || arg.Name == "content";
    hasAttrsArg = hasAttrsArg || arg.Name == "attrs";
  }
  if (!hasContentArg) params += ", content=\"\""sv;
  params += ", _globals=None, _fills=None, **_extra"sv;

  TWriter head(0);
  head.Line("def " + Component.FuncName + "(" + params + "):");
  head.Indent = 1;
  head.Line("if _globals is None:");
  head.Line("    _globals = {}");
  head.Line("if _fills is None:");
  head.Line("    _fills = {}");
  if (Component.UsesAttrs && !hasAttrsArg)
    head.Line("attrs = _extra[\"attrs\"] if isinstance(_extra.get(\"attrs\"), Attrs) else Attrs(_extra)");
  if (UsesFilters) head.Line("_f = _globals.get(\"__vantle_filters__\", _FILTERS)");
  if (UsesTests) head.Line("_t = _globals.get(\"__vantle_tests__\", _TESTS)");
  std::vector<std::string> parts;
  parts.reserve(Chunks.size() + 2);
  parts.push_back(head.TakeText());
  for (std::string& chunk : Chunks) parts.push_back(std::move(chunk));
  Chunks.clear();
  parts.push_back(Body.TakeText());
  return parts;
}

void TFuncGen::EmitNodes(TWriter& w, const TNodeList& nodes, TScope& scope, std::string_view appendName) {
  // The run of this list: the one at this depth of nesting, reused.
  if (RunDepth == Runs.size()) Runs.push_back(std::make_unique<TOutputRun>());
  TOutputRun& run = *Runs[RunDepth];
  run.Clear();
  TDepthScope<size_t> nested(RunDepth, RunDepth + 1);
  for (const auto& node : nodes.Items) EmitNode(w, *node, scope, appendName, run);
  run.Flush(w, appendName);
}

void TFuncGen::EmitNode(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName,
                        TOutputRun& run) {
  switch (node.Kind) {
    case nkText:
    case nkRaw:
      run.AddText(node.Text);
      return;
    case nkOutput:
      AppendExpr(run.StartExpr(), node.Expr, node.ExprPos, scope);
      run.EndExpr();
      return;
    case nkComment:
      return;
    default:
      break;
  }
  // Every other node is a statement: no output call spans it.
  run.Flush(w, appendName);
  switch (node.Kind) {
    case nkIf: EmitIf(w, node, scope, appendName); break;
    case nkFor: EmitFor(w, node, scope, appendName); break;
    case nkSet: EmitSet(w, node, scope); break;
    case nkDo: w.Line(Expr(node.Expr, node.ExprPos, scope)); break;
    case nkFilter: EmitFilter(w, node, scope, appendName); break;
    case nkCall: EmitCall(w, node, scope, appendName); break;
    case nkSlot: EmitSlot(w, node, scope, appendName); break;
    case nkComponent: EmitComponent(w, node, scope, appendName); break;
    // The parser puts fills into their tag's Fills; one here breaks that rule.
    case nkFill: Fail(node.Pos, "Unexpected `{% fill %}`");
    default: break;
  }
}

void TFuncGen::EmitSet(TWriter& w, const TNode& node, TScope& scope) {
  const auto make = [](TExprTranslator& translator, TTranslation& fresh) { fresh.Set = translator.TranslateSet(); };
  const TServed served = Translate(mkSet, node.Expr, node.ExprPos, scope, make);
  const TSetHead& head = served.Known->Set;
  if (served.LoopVarWas.empty()) w.Line({head.Name, " = ", head.Value});
  else w.Line({head.Name, " = ", served.Text(head.Value)});
  // Added after the value was translated: `set n = n + 1` reads a global n.
  AddAssigned(scope, head.Name);
}

// A part of the code that runs on some paths only (an if branch, the else
// body of a loop or a slot) and writes to `scope`: a name it assigns there
// that was not bound before is bound within it, but may be unbound after it.
class TFuncGen::TSomePaths {
 public:
  TSomePaths(TFuncGen& gen, TScope& scope) : Gen(gen), Outer(gen.Part), Own{&scope, {}} { gen.Part = &Own; }
  ~TSomePaths() { Gen.Part = Outer; }
  TSomePaths(const TSomePaths&) = delete;
  TSomePaths& operator=(const TSomePaths&) = delete;

  // Ends the part: marks what it assigned as maybe unbound, and returns the
  // names it assigned on every path through it (bound at its end).
  TStringArray End() {
    Gen.Part = Outer;
    TStringArray everyPath;
    for (const std::string& name : Own.Names) {
      if (Own.Scope->IsBoundHere(name)) everyPath.push_back(name);
      Own.Scope->MarkMayBeUnbound(name);
    }
    return everyPath;
  }

 private:
  TFuncGen& Gen;
  TPathPart* Outer;
  TPathPart Own;
};

void TFuncGen::AddAssigned(TScope& scope, std::string_view name) {
  if (Part && Part->Scope == &scope && !scope.IsBoundHere(name)) Part->Names.emplace_back(name);
  scope.Add(name);
  if (TDefNames* def = scope.EnclosingDef()) def->NoteAssigned(name);
}

void TFuncGen::AppendCapturedParams(std::string& out, const TDefNames& def, bool ofRecursiveLoop) {
  for (const std::string& name : def.Captured()) {
    // Such a def's own parameters cannot be repeated.
    if (ofRecursiveLoop && (name == "_iter" || name == "_depth0")) continue;
    out += ", "sv;
    out += name;
    out += '=';
    out += name;
  }
}

void TFuncGen::EmitBody(TWriter& w, const TNodeList& nodes, TScope& scope, std::string_view appendName) {
  const int before = w.Count();
  EmitNodes(w, nodes, scope, appendName);
  if (w.Count() == before) w.Line("pass");
}

void TFuncGen::EmitBuffer(TWriter& w, std::string_view id, const TNodeList& nodes, TScope& scope) {
  w.Line({"_b", id, " = []"});
  w.Line({"_a", id, " = _b", id, ".append"});
  std::string append = "_a";
  append += id;
  EmitNodes(w, nodes, scope, append);
}

void TFuncGen::EmitIf(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName) {
  const size_t count = node.Branches.size();
  if (count > 0) CheckIndent(w.Indent + 1, node.Pos);
  // With an else branch, a name that every branch assigns is bound after
  // the if on every path: gathered branch by branch, then added as such.
  const bool hasElse = count > 0 && node.Branches[count - 1].Cond.empty();
  TStringMap<size_t> branchesSetting;
  TStringArray setInFirst;
  for (size_t i = 0; i < count; ++i) {
    const TBranch& branch = node.Branches[i];
    if (branch.Cond.empty()) {
      w.Line("else:");
    } else {
      std::string& line = w.StartLine();
      line += i == 0 ? "if " : "elif ";
      AppendExpr(line, branch.Cond, branch.CondPos, scope);
      line += ':';
      w.EndLine();
    }
    ++w.Indent;
    TStringArray setOnEveryPath;
    {
      TSomePaths paths(*this, scope);
      EmitBody(w, ListOrEmpty(branch.Body), scope, appendName);
      setOnEveryPath = paths.End();
    }
    --w.Indent;
    if (!hasElse) continue;
    for (const std::string& name : setOnEveryPath) {
      // Counted once per branch: by the branches before this one, it was
      // set in all of them or not in all.
      size_t& setting = *branchesSetting.TryAdd(name, 0).first;
      if (setting == i) ++setting;
      if (i == 0) setInFirst.push_back(name);
    }
  }
  for (const std::string& name : setInFirst)
    if (*branchesSetting.Find(name) == count) AddAssigned(scope, name);
}

void TFuncGen::EmitBlockOverBuffer(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName,
                                   bool isCall) {
  const std::string id = NextId();
  // The body is written before the head is translated, so its ids follow
  // the block's own and its errors are reported first.
  EmitBuffer(w, id, ListOrEmpty(node.Body), scope);
  std::string value(kJoin);
  value += "_b"sv;
  value += id;
  value += ')';
  TExprTranslator translator = Translator(node.Expr, node.ExprPos, scope);
  const std::string result =
      isCall ? translator.TranslateCallBlock(value) : translator.TranslateFilterChain(value);
  Absorb(translator);
  w.Line({appendName, "(_s(", result, "))"});
}

void TFuncGen::EmitFilter(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName) {
  EmitBlockOverBuffer(w, node, scope, appendName, false);
}

void TFuncGen::EmitCall(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName) {
  EmitBlockOverBuffer(w, node, scope, appendName, true);
}

void TFuncGen::EmitSlot(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName) {
  CheckIndent(w.Indent + 1, node.Pos);
  const std::string key = PyStr(node.Name);
  w.Line({"if ", key, " in _fills:"});
  ++w.Indent;
  w.Line({appendName, "(_fills[", key, "]())"});
  --w.Indent;
  const TNodeList& body = ListOrEmpty(node.Body);
  if (body.Count() > 0) {
    w.Line("else:");
    ++w.Indent;
    TSomePaths paths(*this, scope);
    EmitBody(w, body, scope, appendName);
    paths.End();
    --w.Indent;
  }
}

void TFuncGen::EmitFor(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName) {
  const std::string id = NextId();
  const auto make = [&](TExprTranslator& translator, TTranslation& fresh) {
    fresh.For = translator.TranslateFor(&scope);
  };
  const TServed served = Translate(mkFor, node.Expr, node.ExprPos, scope, make);
  // The texts are copied: the body's translations may replace the memo's
  // entry. Its names and the condition's reads are taken before the body
  // is written.
  const TForHead& known = served.Known->For;
  const std::string target = known.Target;
  const std::string iter = served.Text(known.Iter);
  const std::string cond = served.Text(known.Cond);
  const bool recursive = known.Recursive;
  const TNodeList& elseBody = ListOrEmpty(node.ElseBody);
  const bool hasElse = elseBody.Count() > 0;
  const std::string loopName = "_l" + id;
  const std::string elseFlag = "_e" + id;
  const std::string innerAppend = recursive ? "_ra" + id : std::string(appendName);

  // Checked once the head tells whether the loop is recursive: a recursive
  // loop's `for` is the outermost of its own function _r<id>, written one
  // level deeper; any other `for` adds to the loops around it.
  const int innerIndent = w.Indent + (recursive ? 2 : 1);
  CheckIndent(innerIndent, node.Pos);
  const int outerLoops = recursive ? 0 : LoopDepth;
  if (outerLoops >= kMaxLoopsPerFunction)
    Fail(node.Pos,
         "Too many nested loops: Python allows at most " + std::to_string(kMaxLoopsPerFunction) + " in one function");

  // Both bodies are written first: whether the loop needs its loop object
  // is known only once the body has been translated. A recursive loop is
  // a def of its own (_r<id>), holding the loop and its else branch.
  TDefNames loopDef;
  TScope loopScope(&scope, recursive ? &loopDef : nullptr);
  for (const std::string& name : known.Names) AddAssigned(loopScope, name);
  // The condition runs first, inside the def.
  for (const std::string& name : known.CondReads) loopDef.NoteRead(name);
  loopScope.LoopVar = loopName;
  // Writers of the loops around reused, so their room is: a nested loop
  // takes the next pair.
  if (ForDepth == ForWriters.size()) ForWriters.emplace_back();
  TDepthScope<size_t> nested(ForDepth, ForDepth + 1);
  TWriter& bodyWriter = ForWriters[ForDepth - 1].first;
  TWriter& elseWriter = ForWriters[ForDepth - 1].second;
  bodyWriter.Restart(innerIndent);
  elseWriter.Restart(innerIndent);
  if (hasElse) bodyWriter.Line({elseFlag, " = False"});
  {
    TDepthScope<int> inLoop(LoopDepth, outerLoops + 1);
    EmitBody(bodyWriter, ListOrEmpty(node.Body), loopScope, innerAppend);
  }
  // The else branch runs after the loop, outside it: `loop` there is an
  // enclosing loop. In a recursive loop it is still inside _r<id>, so what
  // it sets stays there.
  if (hasElse) {
    TDepthScope<int> afterLoop(LoopDepth, outerLoops);
    std::optional<TScope> ownScope;
    if (recursive) ownScope.emplace(&scope, &loopDef);
    TScope& elseScope = recursive ? *ownScope : scope;
    TSomePaths paths(*this, elseScope);
    EmitBody(elseWriter, elseBody, elseScope, innerAppend);
    paths.End();
  }

  std::string iterable = iter;
  if (!cond.empty())
    iterable = "(" + target + " for " + target + " in " + iter + " if " + cond + ")";

  const bool needsLoopObject = recursive || loopScope.LoopUsed;
  if (recursive) {
    // Each level of the recursion renders into its own list; the loop object
    // calls _r<id> back for nested levels.
    std::string& def = w.StartLine();
    def += "def _r"sv;
    def += id;
    def += "(_iter, _depth0=0"sv;
    AppendCapturedParams(def, loopDef, true);
    def += "):"sv;
    w.EndLine();
    ++w.Indent;
    w.Line({"_rb", id, " = []"});
    w.Line({"_ra", id, " = _rb", id, ".append"});
    if (cond.empty())
      w.Line({loopName, " = Loop(_iter, _depth0, _r", id, ")"});
    else
      w.Line({loopName, " = Loop((", target, " for ", target, " in _iter if ", cond,
              "), _depth0, _r", id, ")"});
    if (hasElse) w.Line({elseFlag, " = True"});
  } else {
    if (hasElse) w.Line({elseFlag, " = True"});
    if (needsLoopObject) w.Line({loopName, " = Loop(", iterable, ")"});
  }
  w.Line({"for ", target, " in ", needsLoopObject ? loopName : iterable, ":"});
  w.Append(bodyWriter);
  if (hasElse) {
    w.Line({"if ", elseFlag, ":"});
    w.Append(elseWriter);
  }
  if (recursive) {
    w.Line({"return ", kJoin, "_rb", id, ")"});
    --w.Indent;
    w.Line({appendName, "(_r", id, "(", iter, "))"});
  }
}

void TFuncGen::EmitComponent(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName) {
  const TComponent* callee = Component.FindDep(node.Name);
  if (!callee)
    Fail(node.Pos, "Component `" + std::string(node.Name) + "` is not imported; add `{# import \"...\" as " +
                       std::string(node.Name) + " #}`");
  const TNodeList& fills = ListOrEmpty(node.Fills);
  if (fills.Count() > 0) CheckIndent(w.Indent + 1, node.Pos);
  // Drawn even when the body is empty, so ids do not depend on content.
  const std::string bodyId = NextId();

  // Fills become local functions defined where the tag stands, so they see
  // the caller's locals and loop objects; names set inside stay inside.
  std::string fillText;
  for (const auto& fill : fills.Items) {
    const std::string fillId = NextId();
    w.Line({"def _fill", fillId, "():"});
    // Its parameters are known once its body is written.
    const size_t paramsAt = w.Text().size() - "):\n"sv.size();
    ++w.Indent;
    {
      TDefNames fillDef;
      TScope fillScope(&scope, &fillDef);
      TDepthScope<int> inFill(LoopDepth, 0);
      EmitBuffer(w, fillId, ListOrEmpty(fill->Body), fillScope);
      std::string params;
      AppendCapturedParams(params, fillDef, false);
      if (!params.empty()) w.Insert(paramsAt, std::string_view(params).substr(", "sv.size()));
    }
    w.Line({"return ", kJoin, "_b", fillId, ")"});
    --w.Indent;
    AppendPyStr(fillText, fill->Name);
    fillText += ": _fill"sv;
    fillText += fillId;
    fillText += ", "sv;
  }

  const TNodeList& body = ListOrEmpty(node.Body);
  const bool hasBody = body.HasContent();
  if (hasBody) EmitBuffer(w, bodyId, body, scope);

  // A reserved keyword among the attributes moves them all into the
  // dictionary, so the call never repeats a keyword.
  TStringArray keys;
  keys.reserve(node.Attrs.size());
  bool keywordMode = true;
  for (const TAttr& attr : node.Attrs) {
    keys.push_back(ReplaceChar(attr.Name, '-', '_'));
    if (InList(keys.back(), kReservedKeywords)) keywordMode = false;
  }
  // Keyword arguments go straight into the call's line; dictionary entries
  // wait in their own text, as they follow every keyword.
  std::string& line = w.StartLine();
  line += appendName;
  line += '(';
  line += callee->FuncName;
  line += '(';
  std::string dictText;
  for (size_t i = 0; i < node.Attrs.size(); ++i) {
    const TAttr& attr = node.Attrs[i];
    const bool keyword = keywordMode && IsPyIdentifier(keys[i]);
    std::string& out = keyword ? line : dictText;
    if (keyword) {
      out += keys[i];
      out += '=';
    } else {
      AppendPyStr(out, keys[i]);
      out += ": "sv;
    }
    switch (attr.Kind) {
      case akBare: out += "True"sv; break;
      // The template's own literal, made fit for one line of the module.
      case akString: AppendOneLineLiteral(out, attr.Value); break;
      case akExpr: AppendExpr(out, attr.Value, attr.ValuePos, scope); break;
    }
    out += ", "sv;
  }
  if (!dictText.empty()) {
    dictText.resize(dictText.size() - 2);
    line += "**{"sv;
    line += dictText;
    line += "}, "sv;
  }
  if (hasBody) {
    line += "content="sv;
    line += kJoin;
    line += "_b"sv;
    line += bodyId;
    line += "), "sv;
  }
  if (!fillText.empty()) {
    fillText.resize(fillText.size() - 2);
    line += "_fills={"sv;
    line += fillText;
    line += "}, "sv;
  }
  line += "_globals=_globals))"sv;
  w.EndLine();
}

}  // namespace vantle
