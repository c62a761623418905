// The expression translator: reads one template expression or statement head,
// parses it into a tree and writes it as Python expression text, resolving
// names against a chain of local-name scopes.
//
// Buffers: a TExprTranslator keeps views of the file name, the whole template
// source and the translated text; the caller owns those strings and they must
// outlive the translator. Every TExpr node, its lists and any text made for it
// live in the translator's arena and die with the translator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "util/util.h"

namespace vantle {

// What one def nested in a render function (a fill's function, a recursive
// loop's) does with the template's names: which locals of the code around
// it the def reads, and which names it assigns. Python makes a name that a
// def assigns local to the whole def, so a read of the outer one before the
// assignment would fail; such a name is passed in instead (`n=n`).
class TDefNames {
 public:
  void NoteRead(std::string_view name);
  void NoteAssigned(std::string_view name);
  bool HasRead(std::string_view name) const;
  // The names read from around, in the order first read.
  const TStringArray& ReadOrder() const { return Reads; }
  // Those of them that the def assigns too.
  TStringArray Captured() const;

 private:
  TStringMap<bool> ReadSeen;  // the names of Reads, for lookup
  TStringArray Reads;
  TStringMap<bool> Assigned;
};

// One level of local Python names in a render function (parameters, loop
// targets, names assigned by set). Parents are not owned and must outlive
// their children.
class TScope {
 public:
  explicit TScope(TScope* parent = nullptr, TDefNames* def = nullptr) : Parent(parent), Def(def) {}

  // Adds `name` to this level, bound; adding it twice keeps one entry.
  void Add(std::string_view name);
  // Marks `name`, which is in this level, as one that may be unbound in
  // Python: assigned on some paths only (in an if branch). Adding it again
  // binds it.
  void MarkMayBeUnbound(std::string_view name);
  // True when `name` is in this level and bound.
  bool IsBoundHere(std::string_view name) const;
  // True when `name` is in this level or in any ancestor (exact bytes). A
  // bound name found beyond the first level of a nested def is noted as
  // read by that def.
  bool IsLocal(std::string_view name) const;
  // The def that code at this level belongs to: that of the nearest level,
  // this one or an ancestor, that starts a nested def; nullptr at the
  // render function's own level.
  TDefNames* EnclosingDef() const;
  // True when `name` is in this level.
  bool HasHere(std::string_view name) const;
  // The number of names in this level.
  std::size_t Size() const { return FewCount + Names.Size(); }
  // This level if it is a loop scope, else the nearest ancestor that is one, else nullptr.
  TScope* LoopScope();

  TScope* Parent;
  // Python name of the loop-state object for the level holding a for loop's
  // targets; empty for an ordinary level.
  std::string LoopVar;
  // Set by the translator when `loop` is written while this is the nearest loop level.
  bool LoopUsed = false;
  // Set on the first level inside a nested def: where the def's names are noted.
  TDefNames* Def;

 private:
  // Whether `name` is in this level, and if so whether it may be unbound.
  bool FindHere(std::string_view name, bool& mayBeUnbound) const;
  // Whether Python has bound `name` wherever code at this level runs.
  bool IsSurelyBound(std::string_view name) const;
  // Notes `name`, held by the ancestor `holder`, as read by every def that
  // starts between this level and `holder`, if it is surely bound there.
  void NoteReadByDefs(std::string_view name, const TScope* holder) const;

  // The first few names sit inline, as most levels have only a few (a
  // loop's targets, a fill's; a function's arguments and the four names
  // every function has) and are made and dropped often; the rest hashed.
  std::array<std::string, 8> Few;
  std::size_t FewCount = 0;
  std::uint8_t FewMayBeUnbound = 0;  // bit i: of Few[i]
  TStringMap<bool> Names;            // the value: may be unbound
};

// Asked for every name of every expression, in the translator and in the
// memo: inline, with the rare notes of a def out of line.
inline bool TScope::IsLocal(std::string_view name) const {
  bool passedDef = false;
  for (const TScope* s = this; s; s = s->Parent) {
    if (s->HasHere(name)) {
      if (passedDef) NoteReadByDefs(name, s);
      return true;
    }
    passedDef = passedDef || s->Def;
  }
  return false;
}

enum TExprTokenKind { etName, etInt, etFloat, etString, etOp, etEnd };

// What the current token means to the grammar, decided once by the
// tokenizer so that the parser compares small codes instead of texts: a
// mark (operator tokens only) or a word the grammar treats specially (name
// tokens only, exact case). Every other token is tcOther.
enum TExprTokenCode : std::uint8_t {
  tcOther,
  // marks
  tcPercent, tcLParen, tcRParen, tcStar, tcPlus, tcComma, tcMinus, tcDot, tcSlash, tcColon, tcSemicolon,
  tcLess, tcAssign, tcGreater, tcLBracket, tcRBracket, tcLBrace, tcPipe, tcRBrace, tcTilde,
  tcPower, tcFloorDiv, tcEqual, tcNotEqual, tcLessEqual, tcGreaterEqual,
  // words
  twOr, twAnd, twNot, twIn, twIs, twIf, twElse, twTrue, twFalse, twNone,
};

enum TExprKind {
  ekName,     // name
  ekConst,    // number as written, or True / False / None
  ekStr,      // adjacent string literals, joined by one blank
  ekList,     // [a, b]
  ekTuple,    // (a, b), (a,), ()
  ekDict,     // {k: v}; Items are key, value, key, value, ...
  ekAttr,     // obj.name or obj.0 (Flag set); Items [obj]
  ekItem,     // obj[key]; Items [obj, key]
  ekSlice,    // obj[a:b] or obj[a:b:c]; Items [obj, start, stop(, step)], bounds may be nullptr
  ekCall,     // f(args); Items [callee]
  ekFilter,   // value|name(args); Items [value] (nullptr in a filter statement)
  ekTest,     // value is [not] name args; Items [value]; Flag = negated
  ekUnary,    // -x, +x
  ekNot,      // not x
  ekBinary,   // a op b with op one of or and + - * / // % **
  ekConcat,   // a ~ b ~ c; all operands
  ekCompare,  // a < b <= c; all operands, operators in Ops
  ekCond,     // a if c else b; Items [value, condition, alternative or nullptr]
};

enum TCallArgKind { caPositional, caKeyword, caStar, caDoubleStar };

struct TExpr;

// One argument of a call, filter or test, as written.
struct TCallArg {
  TCallArgKind Kind = caPositional;
  std::string_view Name;  // the keyword of caKeyword (a slice of the text), else empty
  TExpr* Value = nullptr;
};

// One node of an expression tree. Items and argument values are plain
// references to other nodes of the same translator. Text is a slice of the
// translator's Text, a constant, or text kept in the translator's arena; the
// lists allocate from that arena too.
struct TExpr {
  explicit TExpr(std::pmr::memory_resource* arena) : Items(arena), Ops(arena), Args(arena) {}
  TExpr(const TExpr&) = delete;
  TExpr& operator=(const TExpr&) = delete;

  TExprKind Kind = ekName;
  int Pos = 0;  // 1-based index in the translator's Text
  std::string_view Text;
  bool Flag = false;
  std::pmr::vector<TExpr*> Items;
  std::pmr::vector<std::string_view> Ops;
  std::pmr::vector<TCallArg> Args;
  // Levels of nodes below and including this one (a leaf is 1); an argument
  // passed in **{...} counts a level more, as it is written in two brackets.
  int Height = 1;

  // Appends `item` (nullptr allowed) to Items.
  void Add(TExpr* item);
  // Appends `arg` to Args.
  void AddArg(TCallArg arg);
};

// The pieces of a `for` head.
struct TForHead {
  std::string Target;  // one name, or "(a, b)"
  TStringArray Names;  // target names in source order
  std::string Iter;    // Python text of the iterable, in the enclosing scope
  std::string Cond;    // Python text of the `if` condition, empty when none
  bool Recursive = false;
  // Of a recursive loop: the locals around it that the condition reads. The
  // condition runs inside the loop's def.
  TStringArray CondReads;
};

// The pieces of a `set` head.
struct TSetHead {
  std::string Name;   // the assigned name exactly as written
  std::string Value;  // Python text of the value
};

// A question an expression's translation asked its scope, with the answer.
struct TScopeQuery {
  std::string Name;     // a name of the text, or "loop" for the loop level
  bool IsLoop = false;  // asked for the loop level rather than a local name
  bool Local = false;   // the answer for a name
  // Asked while translating a for loop's condition, where the loop's own
  // targets are local too.
  bool OfCondition = false;
  std::string LoopVar;  // the answer for the loop level: its loop variable
};

// The kinds of text a translation is kept for: an expression, the head of a
// `set`, the head of a `for`.
enum TMemoKind { mkExpr, mkSet, mkFor, kMemoKinds };

// What the translator makes of one text, with what it needs to be reused:
// the same text translates the same way in any scope that answers every one
// of its questions the same way.
struct TTranslation {
  std::string Python;  // mkExpr
  TSetHead Set;        // mkSet
  TForHead For;        // mkFor
  bool UsesFilters = false;
  bool UsesTests = false;
  std::vector<TScopeQuery> Queries;
  // Made where every loop variable carries marks that no template text can
  // hold: its loop variable then appears in its texts only where `loop` was
  // written, and another loop may reuse it with the variable renamed.
  bool Renamable = false;

  // What a recursive loop's condition reads from around the loop is noted
  // only where the name is surely bound there, which the queries do not
  // ask: such a head holds only where it was made.
  bool HoldsElsewhere() const { return !For.Recursive || For.Cond.empty(); }
};

// A kept translation that holds in a scope, and the loop variable to write
// in place of the one it was made with, when they differ.
struct TServed {
  const TTranslation* Known = nullptr;
  std::string_view LoopVarWas;
  std::string_view LoopVarNow;

  // Appends `s`, one of Known's texts, to `out` with the loop variable renamed.
  void Append(std::string& out, std::string_view s) const;
  // The same, as a string of its own.
  std::string Text(std::string_view s) const;
};

// Translations of texts met before (a template repeats its expressions and
// statement heads: the same name, the same filter chain in every row), one
// table per kind of text. Bounded, so that a file of distinct expressions
// costs no more than a lookup each.
class TExprMemo {
 public:
  // The kept translation of `text` when it holds in `scope`, which is then
  // marked as the translation would mark it (a used loop level); else none.
  // A renamable translation made in another loop holds as well.
  TServed Find(TMemoKind kind, std::string_view text, TScope& scope) const;
  // Whether a translation of `text` would be kept.
  bool Accepts(TMemoKind kind, std::string_view text) const;
  // Keeps `translation` as that of `text`, replacing any earlier one, and
  // returns it: the kept entry, or `translation` itself when the memo is
  // full or the text too long.
  const TTranslation& Keep(TMemoKind kind, std::string_view text, TTranslation&& translation);

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxTextBytes = 256;

  // Per kind, the translations by text; a kept translation keeps its
  // address, so the served ones stay valid as more are kept.
  std::array<TStringMap<TTranslation>, kMemoKinds> Tables;
};

// The 23 names written as bare Python built-ins instead of template globals.
extern const std::array<std::string_view, 23> PyBuiltins;
bool IsPyBuiltin(std::string_view name);

// Translates one piece of template text. Use each translator for exactly one
// of Translate, TranslateFor, TranslateSet, TranslateFilterChain and
// TranslateCallBlock, then read UsesFilters and UsesTests.
class TExprTranslator {
 public:
  // `base` is the 1-based offset of text's first byte in `source`; `scope`
  // may be nullptr (no locals, no loop). Reads the first token, so a lexical
  // error there is raised here.
  TExprTranslator(std::string_view fileName, std::string_view source, std::string_view text, int base,
                  TScope* scope);
  ~TExprTranslator();
  TExprTranslator(const TExprTranslator&) = delete;
  TExprTranslator& operator=(const TExprTranslator&) = delete;

  // --- Tokenizer -----------------------------------------------------------
  // Reads the token at or after Pos into TokKind, TokText and TokPos.
  void Next();
  bool IsName(std::string_view s) const;
  bool IsOp(std::string_view s) const;
  // Consumes the current token when it is `s` (operator or name), else fails.
  void Expect(std::string_view s);
  // True at the end token; otherwise fails with "Unexpected `tok`" + suffix.
  bool ParseEnd(std::string_view suffix);
  // Raises the compile error at index `p` of Text.
  [[noreturn]] void Fail(int p, const std::string& msg) const;

  // --- Grammar -------------------------------------------------------------
  // A new node owned by this translator.
  TExpr* Node(TExprKind kind, int pos, std::string_view text = {});
  TExpr* ParseExpression();
  TExpr* ParseOr();
  TExpr* ParseAnd();
  TExpr* ParseNot();
  TExpr* ParseCompare();
  TExpr* ParseMath1();
  TExpr* ParseConcat();
  TExpr* ParseMath2();
  TExpr* ParsePow();
  TExpr* ParseUnary(bool withFilters);
  TExpr* ParsePrimary();
  TExpr* ParsePostfix(TExpr* obj);
  TExpr* ParseFilterExpr(TExpr* obj);
  // Parses one filter (the `|` already consumed) applied to `obj`.
  TExpr* ParseFilter(TExpr* obj);
  // Items up to `close`; true when the last thing before `close` was a comma.
  bool ParseSequence(TExpr* node, std::string_view close);
  // Parses "(args)" when the current token is `(`; false when it is not.
  bool ParseCallArgs(TExpr* node);

  // --- Python output ------------------------------------------------------
  // The whole expression as Python text.
  std::string Translate();
  // The same, appended to `out`.
  void TranslateInto(std::string& out);
  // Each writer appends to `out`; the one-argument forms return fresh text.
  void Gen(std::string& out, const TExpr* e);
  std::string Gen(const TExpr* e);
  void GenName(std::string& out, const TExpr* e);
  bool IsGlobal(const TExpr* e) const;
  bool IsRuntimeObject(const TExpr* e) const;
  // The arguments of `e` without parentheses; nothing when there are none.
  void GenArgs(std::string& out, const TExpr* e);
  std::string GenArgs(const TExpr* e);
  // `e` in the form that yields UNDEFINED where its outermost lookup misses.
  void GenSafe(std::string& out, const TExpr* e);
  // A Python condition true where `e` is defined.
  void GenDefined(std::string& out, const TExpr* e);
  void GenTest(std::string& out, const TExpr* e);
  // _f['name'](value, args); sets UsesFilters.
  std::string FilterCall(std::string_view name, std::string_view value, std::string_view args);

  // --- Statement heads ----------------------------------------------------
  // `scope` is the scope enclosing the loop (the one given at creation).
  TForHead TranslateFor(TScope* scope);
  // The loop target; fills `names`.
  std::string TranslateTarget(TStringArray& names);
  TSetHead TranslateSet();
  // The filters of the head applied to `value`, the first innermost.
  std::string TranslateFilterChain(std::string_view value);
  // The callee of the head called with `caller` as first argument.
  std::string TranslateCallBlock(std::string_view caller);

  std::string_view FileName;
  std::string_view Source;
  std::string_view Text;
  int Base;
  TScope* Scope;

 private:
  // Nodes, their lists and their made texts come from here: a typical
  // expression fits the inline block, so translating it allocates nothing
  // on the heap; bigger ones continue in growing heap blocks.
  std::array<std::byte, 2048> ArenaBlock;
  std::pmr::monotonic_buffer_resource Arena{ArenaBlock.data(), ArenaBlock.size()};

 public:
  int Pos = 1;
  TExprTokenKind TokKind = etEnd;
  TExprTokenCode TokCode = tcOther;
  std::string_view TokText;  // a slice of Text
  int TokPos = 1;
  bool UsesFilters = false;
  bool UsesTests = false;
  // When set, every question put to the scope is recorded here.
  std::vector<TScopeQuery>* Queries = nullptr;
  // A for loop's condition is being translated (recorded with its questions).
  bool InCondition = false;

 private:
  friend class TDepthGuard;
  // Scope->IsLocal(name), recorded.
  bool IsLocalName(std::string_view name) const;
  // The loop level enclosing the text, recorded; fails when there is none.
  TScope& LoopLevel(int pos);
  // One left-to-right binary level: operands of level `NextLevel` joined by
  // any token whose code is in the bit set `codes`.
  template <TExpr* (TExprTranslator::*NextLevel)()>
  TExpr* ParseLeftChain(std::uint64_t codes);
  // Expect for a mark: consumes the current token when its code is `code`,
  // else fails with Expect's message for `text`.
  void ExpectMark(TExprTokenCode code, std::string_view text);
  [[noreturn]] void FailExpected(std::string_view s) const;
  // A copy of `s` that lives as long as the translator.
  std::string_view Keep(std::string_view s);
  // One or more adjacent string literals as one ekStr node.
  TExpr* ParseStrings();
  // After a test name without parentheses: whether one bare argument follows.
  bool TestTakesBareArg();
  // Adds to `node` and refuses trees too deep to write out.
  void AddItem(TExpr* node, TExpr* item);
  void AddArg(TExpr* node, TCallArg arg);
  // What the arguments of one call so far allow to follow.
  struct TCallOrder {
    bool AfterKeyword = false;
    bool AfterDoubleStar = false;
    TSeenNames Keywords;  // views into the translator's text
  };
  void CheckArgOrder(TCallOrder& order, const TCallArg& arg, int argPos);
  void ReadTargetName(TStringArray& names);
  // Fails at the current name when it is a Python keyword.
  void FailOnKeywordName();
  // Writes _f['name']( and sets UsesFilters.
  void OpenFilterCall(std::string& out, std::string_view name);
  // Appends ", " + the arguments of `e` + ")" (no comma when there are none).
  void CloseCall(std::string& out, const TExpr* e);
  // Appends Gen of `e`, or nothing for nullptr.
  void GenOptional(std::string& out, const TExpr* e);
  // Gen of each item joined by ", ".
  void GenItems(std::string& out, const TExpr* e);
  // fn + object + ", " + key + tail for an ekAttr or ekItem node; the key is
  // the attribute's quoted name or digits, or the item's key.
  void GenLookup(std::string& out, std::string_view fn, const TExpr* e, std::string_view tail);

  int Depth = 0;  // current nesting of the recursive parser
};

}  // namespace vantle
