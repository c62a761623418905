// The expression translator: tokenizer, recursive-descent grammar, Python
// output and the statement heads of for, set, filter and call.
//
// Precedence ladder, loosest first; one parse routine per level:
//
//   1  ParseExpression  value if cond [else alt]      ekCond (alternative nests right)
//   2  ParseOr          or                            ekBinary, left to right
//   3  ParseAnd         and                           ekBinary, left to right
//   4  ParseNot         prefix not                    ekNot, nests right
//   5  ParseCompare     == != < > <= >= in, not in    one ekCompare chain
//   6  ParseMath1       + -                           ekBinary, left to right
//   7  ParseConcat      ~                             one ekConcat chain
//   8  ParseMath2       * / // %                      ekBinary, left to right
//   9  ParsePow         **                            ekBinary, left to right
//  10  ParseUnary       prefix - +, then |filter and  ekUnary, ekFilter, ekTest
//                       is [not] test
//  11  ParsePostfix     .name [key] [a:b:c] (args)    ekAttr, ekItem, ekSlice, ekCall
//      over ParsePrimary  names, literals, ( ), [ ], { }

#include "expr/expr.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "util/errors.h"

namespace vantle {

namespace {

// Deepest nesting accepted, counting the outermost expression as one level:
// recursion of the parser (brackets, prefix operators, `not`, `else`) and the
// height of the tree (which the writer recurses over). Python refuses more
// than 200 nested brackets, nearly every level is written with a bracket of
// its own, and the statement around an expression adds up to three more, so
// the bound leaves room for those: whatever is accepted loads. It also keeps
// the recursion far from the end of the stack on hostile input.
constexpr int kMaxExprDepth = 190;
const char* const kTooDeep = "Expression is nested too deeply";

const char* const kLoopOutside = "`loop` used outside of a for loop";

// Byte classes of the tokenizer, looked up in one table per byte.
enum : std::uint8_t {
  bcBlank = 1,       // TAB LF CR space
  bcDigit = 2,       // 0-9
  bcAlpha = 4,       // A-Z a-z
  bcUnderscore = 8,  // _
  bcHexAlpha = 16,   // A-F a-f
};
constexpr std::uint8_t kNameStart = bcAlpha | bcUnderscore;
constexpr std::uint8_t kNameByte = bcAlpha | bcUnderscore | bcDigit;
constexpr std::uint8_t kDecimalRun = bcDigit | bcUnderscore;
constexpr std::uint8_t kRadixRun = bcDigit | bcHexAlpha | bcUnderscore;

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned char c : {'\t', '\n', '\r', ' '}) table[c] = bcBlank;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = bcDigit;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = bcAlpha;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = bcAlpha;
  for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] |= bcHexAlpha;
  for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] |= bcHexAlpha;
  table['_'] = bcUnderscore;
  return table;
}();

bool HasClass(char c, std::uint8_t classes) { return (kByteClass[static_cast<unsigned char>(c)] & classes) != 0; }

bool IsDigitOf(char c, int base) {
  if (base == 16) return HasClass(c, bcDigit | bcHexAlpha);
  return c >= '0' && c < '0' + base;
}

// The end of the digits of `base` from s[i] on, single underscores allowed
// between them ("1_000"), or npos when no digit starts there.
std::size_t DigitPartEnd(std::string_view s, std::size_t i, int base) {
  if (i >= s.size() || !IsDigitOf(s[i], base)) return std::string_view::npos;
  while (i < s.size()) {
    if (IsDigitOf(s[i], base)) {
      ++i;
    } else if (s[i] == '_' && i + 1 < s.size() && IsDigitOf(s[i + 1], base)) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// A number token that Python reads as a number too. The tokenizer takes
// whole runs of digits, letters and underscores, so that "01", "0x", "0b2",
// "1_" and "1e" are single tokens, which Python refuses.
bool IsPyNumber(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && std::string_view("BOXbox").find(s[1]) != std::string_view::npos) {
    const char radix = static_cast<char>(s[1] | 0x20);
    const int base = radix == 'b' ? 2 : radix == 'o' ? 8 : 16;
    const std::size_t first = s.size() > 2 && s[2] == '_' ? 3 : 2;  // "0x_1f"
    return DigitPartEnd(s, first, base) == s.size();
  }
  std::size_t i = DigitPartEnd(s, 0, 10);
  if (i == s.size()) return s[0] != '0' || s.find_first_not_of("0_") == std::string_view::npos;  // "00", not "01"
  if (i != std::string_view::npos && s[i] == '.') i = DigitPartEnd(s, i + 1, 10);
  if (i != std::string_view::npos && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    i = DigitPartEnd(s, i, 10);
  }
  return i == s.size();
}

// `w` is exactly the literal `word` (compared with a constant length, so it stays inline).
template <std::size_t N>
bool IsWord(std::string_view w, const char (&word)[N]) {
  return w.size() == N - 1 && std::memcmp(w.data(), word, N - 1) == 0;
}

// A mark of one or two bytes: its code and length (0 when no mark starts there).
struct TMark {
  TExprTokenCode Code;
  int Len;
};

// The mark that starts with byte `c`, `next` being the byte after it (0 at
// the end of the text). The two-byte marks are ** // == != <= >=.
TMark ReadMark(unsigned char c, unsigned char next) {
  switch (c) {
    case '*': return next == '*' ? TMark{tcPower, 2} : TMark{tcStar, 1};
    case '/': return next == '/' ? TMark{tcFloorDiv, 2} : TMark{tcSlash, 1};
    case '=': return next == '=' ? TMark{tcEqual, 2} : TMark{tcAssign, 1};
    case '!': return next == '=' ? TMark{tcNotEqual, 2} : TMark{tcOther, 0};
    case '<': return next == '=' ? TMark{tcLessEqual, 2} : TMark{tcLess, 1};
    case '>': return next == '=' ? TMark{tcGreaterEqual, 2} : TMark{tcGreater, 1};
    case '%': return {tcPercent, 1};
    case '(': return {tcLParen, 1};
    case ')': return {tcRParen, 1};
    case '+': return {tcPlus, 1};
    case ',': return {tcComma, 1};
    case '-': return {tcMinus, 1};
    case '.': return {tcDot, 1};
    case ':': return {tcColon, 1};
    case ';': return {tcSemicolon, 1};
    case '[': return {tcLBracket, 1};
    case ']': return {tcRBracket, 1};
    case '{': return {tcLBrace, 1};
    case '|': return {tcPipe, 1};
    case '}': return {tcRBrace, 1};
    case '~': return {tcTilde, 1};
    default: return {tcOther, 0};
  }
}

// The code of a name token: one of the words the grammar looks for, or tcOther.
TExprTokenCode WordCode(std::string_view w) {
  switch (w.size()) {
    case 2:
      if (IsWord(w, "or")) return twOr;
      if (IsWord(w, "in")) return twIn;
      if (IsWord(w, "is")) return twIs;
      if (IsWord(w, "if")) return twIf;
      break;
    case 3:
      if (IsWord(w, "and")) return twAnd;
      if (IsWord(w, "not")) return twNot;
      break;
    case 4:
      if (IsWord(w, "else")) return twElse;
      if (IsWord(w, "true") || IsWord(w, "True")) return twTrue;
      if (IsWord(w, "none") || IsWord(w, "None")) return twNone;
      break;
    case 5:
      if (IsWord(w, "false") || IsWord(w, "False")) return twFalse;
      break;
    default:
      break;
  }
  return tcOther;
}

// Operands a node of each kind usually holds (lists, tuples, dictionaries,
// chains and slices may grow beyond), by TExprKind.
constexpr std::array<std::uint8_t, ekCond + 1> kTypicalItems = {
    0, 0, 0,  // ekName, ekConst, ekStr
    2, 2, 2,  // ekList, ekTuple, ekDict
    1, 2, 3,  // ekAttr, ekItem, ekSlice (the node is made as ekItem)
    1, 1, 1,  // ekCall, ekFilter, ekTest
    1, 1, 2,  // ekUnary, ekNot, ekBinary
    2, 2, 3,  // ekConcat, ekCompare, ekCond
};

// Sets of token codes as bit masks, tested with InSet.
constexpr std::uint64_t Bit(TExprTokenCode c) { return std::uint64_t{1} << c; }
constexpr bool InSet(TExprTokenCode c, std::uint64_t set) { return ((set >> c) & 1) != 0; }

constexpr std::uint64_t kOrOps = Bit(twOr);
constexpr std::uint64_t kAndOps = Bit(twAnd);
constexpr std::uint64_t kMath1Ops = Bit(tcPlus) | Bit(tcMinus);
constexpr std::uint64_t kMath2Ops = Bit(tcStar) | Bit(tcSlash) | Bit(tcFloorDiv) | Bit(tcPercent);
constexpr std::uint64_t kCompareMarks =
    Bit(tcEqual) | Bit(tcNotEqual) | Bit(tcLess) | Bit(tcGreater) | Bit(tcLessEqual) | Bit(tcGreaterEqual);
// After a test name without parentheses, the marks that may still open its one bare argument.
constexpr std::uint64_t kBareArgMarks = Bit(tcLBracket) | Bit(tcLBrace) | Bit(tcLParen);
// Words that end a test without parentheses: no bare argument follows.
constexpr std::uint64_t kTestEndWords = Bit(twElse) | Bit(twOr) | Bit(twAnd) | Bit(twIf);

// Replaces a translator's scope for a while and puts the old one back on
// every path, errors included.
class TScopeSwap {
 public:
  TScopeSwap(TScope*& slot, TScope* scope) : Slot(slot), Saved(slot) { Slot = scope; }
  ~TScopeSwap() { Slot = Saved; }
  TScopeSwap(const TScopeSwap&) = delete;
  TScopeSwap& operator=(const TScopeSwap&) = delete;

 private:
  TScope*& Slot;
  TScope* Saved;
};

}  // namespace

// One level of parser recursion for as long as it lives.
class TDepthGuard {
 public:
  TDepthGuard(TExprTranslator& t, int pos) : T(t) {
    if (T.Depth >= kMaxExprDepth) T.Fail(pos, kTooDeep);
    ++T.Depth;
  }
  ~TDepthGuard() { --T.Depth; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

 private:
  TExprTranslator& T;
};

// ---------------------------------------------------------------------------
// Scopes and tree nodes

void TScope::Add(std::string_view name) {
  for (std::size_t i = 0; i < FewCount; ++i)
    if (Few[i] == name) {
      FewMayBeUnbound &= static_cast<std::uint8_t>(~(1u << i));
      return;
    }
  // Names holds entries only once Few is full, and keeps one of each itself.
  if (FewCount < Few.size()) Few[FewCount++] = name;
  else *Names.TryAdd(name, false).first = false;
}

void TScope::MarkMayBeUnbound(std::string_view name) {
  static_assert(std::tuple_size_v<decltype(Few)> <= 8, "a bit of FewMayBeUnbound each");
  for (std::size_t i = 0; i < FewCount; ++i)
    if (Few[i] == name) {
      FewMayBeUnbound |= static_cast<std::uint8_t>(1u << i);
      return;
    }
  if (bool* flag = Names.Find(name)) *flag = true;
}

bool TScope::IsBoundHere(std::string_view name) const {
  bool mayBeUnbound = false;
  return FindHere(name, mayBeUnbound) && !mayBeUnbound;
}

bool TScope::FindHere(std::string_view name, bool& mayBeUnbound) const {
  for (std::size_t i = 0; i < FewCount; ++i)
    if (Few[i] == name) {
      mayBeUnbound = (FewMayBeUnbound >> i) & 1u;
      return true;
    }
  const bool* flag = Names.Find(name);
  if (!flag) return false;
  mayBeUnbound = *flag;
  return true;
}

bool TScope::HasHere(std::string_view name) const {
  // Asked for every name of every expression: the flag FindHere reads is
  // not needed.
  for (std::size_t i = 0; i < FewCount; ++i)
    if (Few[i] == name) return true;
  return Names.Find(name) != nullptr;
}

bool TScope::IsSurelyBound(std::string_view name) const {
  // The same Python variable is bound if a level around this one, within
  // the same Python function, binds the name; or if that function is a def
  // that passes it in (one that has read it from around, and assigns it).
  for (const TScope* s = this; s; s = s->Parent) {
    bool mayBeUnbound = false;
    if (s->FindHere(name, mayBeUnbound) && !mayBeUnbound) return true;
    if (s->Def) return s->Def->HasRead(name);
  }
  return false;
}

void TScope::NoteReadByDefs(std::string_view name, const TScope* holder) const {
  // One that may be unbound is not noted: passing it in would fail as the
  // def is made, whether or not the def then reads it.
  if (!holder->IsSurelyBound(name)) return;
  for (const TScope* inner = this; inner != holder; inner = inner->Parent)
    if (inner->Def) inner->Def->NoteRead(name);
}

TDefNames* TScope::EnclosingDef() const {
  for (const TScope* s = this; s; s = s->Parent)
    if (s->Def) return s->Def;
  return nullptr;
}

void TDefNames::NoteRead(std::string_view name) {
  if (ReadSeen.TryAdd(name, true).second) Reads.emplace_back(name);
}

void TDefNames::NoteAssigned(std::string_view name) { Assigned.TryAdd(name, true); }

bool TDefNames::HasRead(std::string_view name) const { return ReadSeen.Find(name) != nullptr; }

TStringArray TDefNames::Captured() const {
  TStringArray captured;
  for (const std::string& name : Reads)
    if (Assigned.Find(name)) captured.push_back(name);
  return captured;
}

TScope* TScope::LoopScope() {
  for (TScope* s = this; s; s = s->Parent)
    if (!s->LoopVar.empty()) return s;
  return nullptr;
}

void TExpr::Add(TExpr* item) {
  Items.push_back(item);
  if (item) Height = std::max(Height, item->Height + 1);
}

void TExpr::AddArg(TCallArg arg) {
  // A keyword argument Python cannot bind is passed in **{...}: a level more.
  const int levels = arg.Kind == caKeyword && IsUnbindablePyName(arg.Name) ? 2 : 1;
  Height = std::max(Height, arg.Value->Height + levels);
  Args.push_back(arg);
}

void TServed::Append(std::string& out, std::string_view s) const {
  if (LoopVarWas.empty()) {
    out += s;
    return;
  }
  for (size_t at = s.find(LoopVarWas); at != std::string_view::npos; at = s.find(LoopVarWas)) {
    out += s.substr(0, at);
    out += LoopVarNow;
    s.remove_prefix(at + LoopVarWas.size());
  }
  out += s;
}

std::string TServed::Text(std::string_view s) const {
  std::string text;
  Append(text, s);
  return text;
}

TServed TExprMemo::Find(TMemoKind kind, std::string_view text, TScope& scope) const {
  const TTranslation* kept = Tables[kind].Find(text);
  if (!kept) return {};
  const TTranslation& known = *kept;
  TServed served{&known, {}, {}};
  const auto isTarget = [&](const std::string& name) {
    return std::find(known.For.Names.begin(), known.For.Names.end(), name) != known.For.Names.end();
  };
  TScope* loopScope = nullptr;
  for (const TScopeQuery& q : known.Queries) {
    if (!q.IsLoop) {
      const bool local = (q.OfCondition && isTarget(q.Name)) || scope.IsLocal(q.Name);
      if (local != q.Local) return {};
      continue;
    }
    loopScope = scope.LoopScope();  // a condition's scope has no loop of its own
    if (!loopScope) return {};
    if (loopScope->LoopVar == q.LoopVar) continue;
    // Every question about the loop level names the same level.
    if (!known.Renamable || !(served.LoopVarWas.empty() || served.LoopVarWas == q.LoopVar))
      return {};
    served.LoopVarWas = q.LoopVar;
    served.LoopVarNow = loopScope->LoopVar;
  }
  if (loopScope) loopScope->LoopUsed = true;
  return served;
}

bool TExprMemo::Accepts(TMemoKind kind, std::string_view text) const {
  return text.size() <= kMaxTextBytes && Tables[kind].Size() < kMaxEntries;
}

const TTranslation& TExprMemo::Keep(TMemoKind kind, std::string_view text, TTranslation&& translation) {
  TStringMap<TTranslation>& table = Tables[kind];
  if (TTranslation* kept = table.Find(text)) {
    *kept = std::move(translation);
    return *kept;
  }
  if (!Accepts(kind, text)) return translation;
  return *table.TryAdd(text, std::move(translation)).first;
}

const std::array<std::string_view, 23> PyBuiltins = {
    "range", "dict",  "list", "tuple",  "set",       "len",     "min",      "max",
    "sum",   "abs",   "round", "str",   "int",       "float",   "bool",     "zip",
    "enumerate", "sorted", "reversed", "isinstance", "getattr", "hasattr", "print"};

bool IsPyBuiltin(std::string_view name) {
  static const TWordSet kBuiltins(PyBuiltins);
  return kBuiltins.Contains(name);
}

// ---------------------------------------------------------------------------
// Tokenizer

TExprTranslator::TExprTranslator(std::string_view fileName, std::string_view source, std::string_view text,
                                 int base, TScope* scope)
    : FileName(fileName), Source(source), Text(text), Base(base), Scope(scope) {
  Next();
}

// Every node and every list of a node lives in the arena, which frees its
// memory at once, so the nodes' destructors have nothing to do and are not
// run.
TExprTranslator::~TExprTranslator() = default;

void TExprTranslator::Next() {
  const char* const begin = Text.data();
  const char* const end = begin + Text.size();
  const char* p = begin + (Pos - 1);
  while (p < end && HasClass(*p, bcBlank)) ++p;
  const char* const start = p;
  TokPos = static_cast<int>(start - begin) + 1;
  TokCode = tcOther;
  if (p >= end) {
    Pos = TokPos;
    TokKind = etEnd;
    TokText = {};
    return;
  }
  const char c = *p;
  if (c == '"' || c == '\'') {
    ++p;
    for (;;) {
      if (p >= end) Fail(TokPos, "Unclosed string");
      if (*p == c) break;
      p += *p == '\\' ? 2 : 1;  // a backslash takes the next byte with it
    }
    ++p;
    TokKind = etString;
    // The literal is written out as it stands.
    const std::string_view literal(start, static_cast<std::size_t>(p - start));
    if (const std::size_t bad = FindBadPyEscape(literal, false); bad != std::string_view::npos) {
      Fail(TokPos + static_cast<int>(bad), InvalidEscapeMessage(literal.substr(bad)));
    }
  } else if (HasClass(c, bcDigit)) {
    TokKind = etInt;
    if (c == '0' && p + 1 < end && std::string_view("BOXbox").find(p[1]) != std::string_view::npos) {
      p += 2;
      while (p < end && HasClass(*p, kRadixRun)) ++p;
    } else {
      while (p < end && HasClass(*p, kDecimalRun)) ++p;
      if (p + 1 < end && *p == '.' && HasClass(p[1], bcDigit)) {
        TokKind = etFloat;
        ++p;
        while (p < end && HasClass(*p, kDecimalRun)) ++p;
      }
      if (p < end && (*p == 'E' || *p == 'e')) {
        TokKind = etFloat;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        while (p < end && HasClass(*p, bcDigit)) ++p;
      }
    }
    const std::string_view number(start, static_cast<std::size_t>(p - start));
    if (!IsPyNumber(number)) Fail(TokPos, "Invalid number `" + std::string(number) + "`");
  } else if (HasClass(c, kNameStart)) {
    ++p;
    while (p < end && HasClass(*p, kNameByte)) ++p;
    TokKind = etName;
  } else {
    TokKind = etOp;
    const TMark mark = ReadMark(static_cast<unsigned char>(c), p + 1 < end ? static_cast<unsigned char>(p[1]) : 0);
    if (mark.Len == 0) Fail(TokPos, std::string("Unexpected character `") + c + "`");
    TokCode = mark.Code;
    p += mark.Len;
  }
  Pos = static_cast<int>(p - begin) + 1;
  TokText = std::string_view(start, static_cast<std::size_t>(p - start));
  if (TokKind == etName) TokCode = WordCode(TokText);
}

bool TExprTranslator::IsName(std::string_view s) const { return TokKind == etName && TokText == s; }

bool TExprTranslator::IsOp(std::string_view s) const { return TokKind == etOp && TokText == s; }

void TExprTranslator::Expect(std::string_view s) {
  if (IsOp(s) || IsName(s)) {
    Next();
    return;
  }
  FailExpected(s);
}

void TExprTranslator::ExpectMark(TExprTokenCode code, std::string_view text) {
  if (TokCode != code) FailExpected(text);
  Next();
}

void TExprTranslator::FailExpected(std::string_view s) const {
  std::string msg = "Expected `";
  msg += s;
  if (TokKind == etEnd) {
    msg += "` but the expression ended";
  } else {
    msg += "` but found `";
    msg += TokText;
    msg += '`';
  }
  Fail(TokPos, msg);
}

bool TExprTranslator::ParseEnd(std::string_view suffix) {
  if (TokKind != etEnd) {
    std::string msg = "Unexpected `";
    msg += TokText;
    msg += '`';
    msg += suffix;
    Fail(TokPos, msg);
  }
  return true;
}

void TExprTranslator::Fail(int p, const std::string& msg) const {
  CompileError(std::string(FileName), Source, static_cast<long long>(Base) + p - 1, msg);
}

// ---------------------------------------------------------------------------
// Grammar

TExpr* TExprTranslator::Node(TExprKind kind, int pos, std::string_view text) {
  TExpr* e = new (Arena.allocate(sizeof(TExpr), alignof(TExpr))) TExpr(&Arena);
  e->Kind = kind;
  e->Pos = pos;
  e->Text = text;
  // Room for the operands most nodes of the kind get, in one allocation.
  const std::size_t items = kTypicalItems[kind];
  if (items > 0) e->Items.reserve(items);
  return e;
}

std::string_view TExprTranslator::Keep(std::string_view s) {
  if (s.empty()) return {};
  char* copy = static_cast<char*>(Arena.allocate(s.size(), 1));
  std::memcpy(copy, s.data(), s.size());
  return {copy, s.size()};
}

void TExprTranslator::AddItem(TExpr* node, TExpr* item) {
  node->Add(item);
  if (node->Height > kMaxExprDepth) Fail(node->Pos, kTooDeep);
}

void TExprTranslator::AddArg(TExpr* node, TCallArg arg) {
  node->AddArg(arg);
  if (node->Height > kMaxExprDepth) Fail(node->Pos, kTooDeep);
}

TExpr* TExprTranslator::ParseExpression() {
  TDepthGuard level(*this, TokPos);
  TExpr* e = ParseOr();
  while (TokCode == twIf) {
    TExpr* cond = Node(ekCond, TokPos);
    Next();
    AddItem(cond, e);
    AddItem(cond, ParseOr());
    if (TokCode == twElse) {
      Next();
      AddItem(cond, ParseExpression());
    } else {
      AddItem(cond, nullptr);
    }
    e = cond;
  }
  return e;
}

template <TExpr* (TExprTranslator::*NextLevel)()>
TExpr* TExprTranslator::ParseLeftChain(std::uint64_t codes) {
  TExpr* left = (this->*NextLevel)();
  while (InSet(TokCode, codes)) {
    TExpr* node = Node(ekBinary, TokPos, TokText);
    Next();
    AddItem(node, left);
    AddItem(node, (this->*NextLevel)());
    left = node;
  }
  return left;
}

TExpr* TExprTranslator::ParseOr() { return ParseLeftChain<&TExprTranslator::ParseAnd>(kOrOps); }

TExpr* TExprTranslator::ParseAnd() { return ParseLeftChain<&TExprTranslator::ParseNot>(kAndOps); }

TExpr* TExprTranslator::ParseNot() {
  if (TokCode != twNot) return ParseCompare();
  TDepthGuard level(*this, TokPos);
  TExpr* node = Node(ekNot, TokPos);
  Next();
  AddItem(node, ParseNot());
  return node;
}

TExpr* TExprTranslator::ParseCompare() {
  TExpr* first = ParseMath1();
  TExpr* chain = nullptr;
  for (;;) {
    std::string_view op;
    if (InSet(TokCode, kCompareMarks | Bit(twIn))) {
      op = TokText;
      Next();
    } else if (TokCode == twNot) {
      Next();
      if (TokCode != twIn) Fail(TokPos, "Expected `in` after `not`");
      Next();
      op = "not in";
    } else {
      break;
    }
    if (!chain) {
      chain = Node(ekCompare, first->Pos);
      AddItem(chain, first);
    }
    chain->Ops.push_back(op);
    AddItem(chain, ParseMath1());
  }
  return chain ? chain : first;
}

TExpr* TExprTranslator::ParseMath1() { return ParseLeftChain<&TExprTranslator::ParseConcat>(kMath1Ops); }

TExpr* TExprTranslator::ParseConcat() {
  TExpr* first = ParseMath2();
  TExpr* chain = nullptr;
  while (TokCode == tcTilde) {
    if (!chain) {
      chain = Node(ekConcat, first->Pos);
      AddItem(chain, first);
    }
    Next();
    AddItem(chain, ParseMath2());
  }
  return chain ? chain : first;
}

TExpr* TExprTranslator::ParseMath2() { return ParseLeftChain<&TExprTranslator::ParsePow>(kMath2Ops); }

TExpr* TExprTranslator::ParsePow() {
  TExpr* left = ParseUnary(true);
  while (TokCode == tcPower) {
    TExpr* node = Node(ekBinary, TokPos, TokText);
    Next();
    AddItem(node, left);
    AddItem(node, ParseUnary(true));
    left = node;
  }
  return left;
}

TExpr* TExprTranslator::ParseUnary(bool withFilters) {
  TExpr* result;
  if (TokCode == tcMinus || TokCode == tcPlus) {
    TDepthGuard level(*this, TokPos);
    result = Node(ekUnary, TokPos, TokText);
    Next();
    AddItem(result, ParseUnary(false));
  } else {
    result = ParsePostfix(ParsePrimary());
  }
  // Only the outermost operand takes filters, so in `-x|f` the filter gets `-x`.
  return withFilters ? ParseFilterExpr(result) : result;
}

TExpr* TExprTranslator::ParsePrimary() {
  const int pos = TokPos;
  switch (TokKind) {
    case etName: {
      TExpr* e;
      if (TokCode == twTrue)
        e = Node(ekConst, pos, "True");
      else if (TokCode == twFalse)
        e = Node(ekConst, pos, "False");
      else if (TokCode == twNone)
        e = Node(ekConst, pos, "None");
      else
        e = Node(ekName, pos, TokText);
      Next();
      return e;
    }
    case etInt:
    case etFloat: {
      TExpr* e = Node(ekConst, pos, TokText);
      Next();
      return e;
    }
    case etString:
      return ParseStrings();
    case etEnd:
      Fail(pos, "Unexpected end of expression");
    case etOp:
      break;
  }
  if (TokCode == tcLParen) {
    Next();
    TExpr* tuple = Node(ekTuple, pos);
    const bool trailing = ParseSequence(tuple, ")");
    // `(a)` is plain grouping; `(a,)`, `()` and `(a, b)` are tuples.
    if (!trailing && tuple->Items.size() == 1) return tuple->Items[0];
    return tuple;
  }
  if (TokCode == tcLBracket) {
    Next();
    TExpr* list = Node(ekList, pos);
    ParseSequence(list, "]");
    return list;
  }
  if (TokCode == tcLBrace) {
    Next();
    TExpr* dict = Node(ekDict, pos);
    while (TokCode != tcRBrace) {
      AddItem(dict, ParseExpression());
      ExpectMark(tcColon, ":");
      AddItem(dict, ParseExpression());
      if (TokCode != tcComma) break;
      Next();
    }
    ExpectMark(tcRBrace, "}");
    return dict;
  }
  Fail(pos, "Unexpected `" + std::string(TokText) + "`");
}

TExpr* TExprTranslator::ParseStrings() {
  TExpr* e = Node(ekStr, TokPos);
  const std::string_view first = TokText;
  Next();
  // The common single literal that needs no escaping stays a slice of Text.
  if (TokKind != etString && first.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    e->Text = first;
    return e;
  }
  std::string text;
  AppendOneLineLiteral(text, first);
  while (TokKind == etString) {
    text += ' ';
    AppendOneLineLiteral(text, TokText);
    Next();
  }
  e->Text = Keep(text);
  return e;
}

bool TExprTranslator::ParseSequence(TExpr* node, std::string_view close) {
  bool trailing = false;
  while (!IsOp(close)) {
    AddItem(node, ParseExpression());
    trailing = TokCode == tcComma;
    if (!trailing) break;
    Next();
  }
  Expect(close);
  return trailing;
}

TExpr* TExprTranslator::ParsePostfix(TExpr* obj) {
  for (;;) {
    const int pos = TokPos;
    if (TokCode == tcDot) {
      Next();
      if (TokKind != etName && TokKind != etInt) Fail(TokPos, "Expected an attribute name after `.`");
      TExpr* attr = Node(ekAttr, pos, TokText);
      attr->Flag = TokKind == etInt;
      Next();
      AddItem(attr, obj);
      obj = attr;
    } else if (TokCode == tcLBracket) {
      Next();
      TExpr* item = Node(ekItem, pos);
      AddItem(item, obj);
      AddItem(item, TokCode == tcColon ? nullptr : ParseExpression());
      if (TokCode == tcColon) {
        item->Kind = ekSlice;
        Next();
        AddItem(item, TokCode == tcColon || TokCode == tcRBracket ? nullptr : ParseExpression());
        if (TokCode == tcColon) {
          Next();
          AddItem(item, TokCode == tcRBracket ? nullptr : ParseExpression());
        }
      }
      ExpectMark(tcRBracket, "]");
      obj = item;
    } else if (TokCode == tcLParen) {
      TExpr* call = Node(ekCall, pos);
      AddItem(call, obj);
      ParseCallArgs(call);
      obj = call;
    } else {
      return obj;
    }
  }
}

bool TExprTranslator::ParseCallArgs(TExpr* node) {
  if (TokCode != tcLParen) return false;
  Next();
  TCallOrder order;
  while (TokCode != tcRParen) {
    TCallArg arg;
    const int argPos = TokPos;
    if (TokKind == etName) {
      // One token of look-ahead for `name=`, undone when no `=` follows.
      const int savedPos = Pos;
      const TExprTokenCode savedCode = TokCode;
      const std::string_view savedText = TokText;
      const int savedTokPos = TokPos;
      Next();
      if (TokCode == tcAssign) {
        Next();
        arg.Kind = caKeyword;
        arg.Name = savedText;
      } else {
        Pos = savedPos;
        TokKind = etName;
        TokCode = savedCode;
        TokText = savedText;
        TokPos = savedTokPos;
      }
    }
    if (arg.Kind != caKeyword) {
      if (TokCode == tcPower) {
        arg.Kind = caDoubleStar;
        Next();
      } else if (TokCode == tcStar) {
        arg.Kind = caStar;
        Next();
      }
    }
    CheckArgOrder(order, arg, argPos);
    arg.Value = ParseExpression();
    AddArg(node, arg);
    if (TokCode != tcComma) break;
    Next();
  }
  ExpectMark(tcRParen, ")");
  return true;
}

// The arguments are written in the order given (keywords that are Python
// keywords aside, which go last in a mapping), so an order Python refuses
// to call with is refused here.
void TExprTranslator::CheckArgOrder(TCallOrder& order, const TCallArg& arg, int argPos) {
  switch (arg.Kind) {
    case caPositional:
      if (order.AfterKeyword || order.AfterDoubleStar) Fail(argPos, "Positional argument follows keyword argument");
      break;
    case caStar:
      if (order.AfterDoubleStar) Fail(argPos, "`*` argument follows `**` argument");
      break;
    case caKeyword:
      if (IsUnbindablePyName(arg.Name)) break;
      if (!order.Keywords.Add(arg.Name)) {
        Fail(argPos, "Keyword argument `" + std::string(arg.Name) + "` repeated");
      }
      order.AfterKeyword = true;
      break;
    case caDoubleStar:
      order.AfterDoubleStar = true;
      break;
  }
}

TExpr* TExprTranslator::ParseFilter(TExpr* obj) {
  if (TokKind != etName) Fail(TokPos, "Expected a filter name after `|`");
  TExpr* filter = Node(ekFilter, TokPos, TokText);
  Next();
  // Dotted filter names (`ns.upper`) take whatever token follows each dot.
  if (TokCode == tcDot) {
    std::string name(filter->Text);
    while (TokCode == tcDot) {
      Next();
      name += '.';
      name += TokText;
      Next();
    }
    filter->Text = Keep(name);
  }
  AddItem(filter, obj);
  ParseCallArgs(filter);
  return filter;
}

bool TExprTranslator::TestTakesBareArg() {
  if (TokKind == etEnd) return false;
  // A bare argument is a primary, which takes no sign: `x is divisibleby -3`
  // is refused rather than read as a subtraction from the test's result.
  if (TokCode == tcMinus) Fail(TokPos, "Unexpected `-`");
  if (TokKind == etOp && !InSet(TokCode, kBareArgMarks)) return false;
  if (InSet(TokCode, kTestEndWords)) return false;
  if (TokCode == twIs) Fail(TokPos, "You cannot chain multiple tests with one `is`");
  return true;
}

TExpr* TExprTranslator::ParseFilterExpr(TExpr* obj) {
  for (;;) {
    if (TokCode == tcPipe) {
      Next();
      obj = ParseFilter(obj);
      continue;
    }
    if (TokCode != twIs) return obj;
    TExpr* test = Node(ekTest, TokPos);
    Next();
    if (TokCode == twNot) {
      test->Flag = true;
      Next();
    }
    if (TokKind != etName) Fail(TokPos, "Expected a test name after `is`");
    test->Text = TokText;
    Next();
    AddItem(test, obj);
    // Without parentheses a test takes at most one primary: `x is divisibleby 3`.
    if (!ParseCallArgs(test) && TestTakesBareArg()) {
      TCallArg arg;
      arg.Value = ParsePostfix(ParsePrimary());
      AddArg(test, arg);
    }
    // `is not` and `undefined` are written inside (not ...): a level more.
    if (test->Flag != IsWord(test->Text, "undefined")) {
      ++test->Height;
      if (test->Height > kMaxExprDepth) Fail(test->Pos, kTooDeep);
    }
    obj = test;
  }
}

// ---------------------------------------------------------------------------
// Python output

std::string TExprTranslator::Translate() {
  std::string out;
  TranslateInto(out);
  return out;
}

void TExprTranslator::TranslateInto(std::string& out) {
  TExpr* e = ParseExpression();
  ParseEnd("");
  Gen(out, e);
}

std::string TExprTranslator::Gen(const TExpr* e) {
  std::string out;
  // The Python text is rarely more than a few times longer than the template text.
  out.reserve(4 * Text.size() + 32);
  Gen(out, e);
  return out;
}

std::string TExprTranslator::GenArgs(const TExpr* e) {
  std::string out;
  GenArgs(out, e);
  return out;
}

bool TExprTranslator::IsLocalName(std::string_view name) const {
  const bool local = Scope && Scope->IsLocal(name);
  if (Queries) Queries->push_back({std::string(name), false, local, InCondition, {}});
  return local;
}

TScope& TExprTranslator::LoopLevel(int pos) {
  TScope* loopScope = Scope ? Scope->LoopScope() : nullptr;
  if (!loopScope) Fail(pos, kLoopOutside);
  if (Queries) Queries->push_back({"loop", true, false, InCondition, loopScope->LoopVar});
  return *loopScope;
}

bool TExprTranslator::IsGlobal(const TExpr* e) const {
  return e->Kind == ekName && !IsWord(e->Text, "loop") && !IsLocalName(e->Text) && !IsPyBuiltin(e->Text);
}

bool TExprTranslator::IsRuntimeObject(const TExpr* e) const {
  return e->Kind == ekName && (IsWord(e->Text, "loop") || (IsWord(e->Text, "attrs") && IsLocalName("attrs")));
}

void TExprTranslator::GenName(std::string& out, const TExpr* e) {
  if (IsWord(e->Text, "loop")) {
    TScope& loopScope = LoopLevel(e->Pos);
    loopScope.LoopUsed = true;
    out += loopScope.LoopVar;
  } else if (IsGlobal(e)) {
    out += "_globals[";
    AppendPyStr(out, e->Text);
    out += ']';
  } else {
    out += e->Text;
  }
}

void TExprTranslator::GenOptional(std::string& out, const TExpr* e) {
  if (e) Gen(out, e);
}

void TExprTranslator::GenItems(std::string& out, const TExpr* e) {
  for (std::size_t i = 0; i < e->Items.size(); ++i) {
    if (i > 0) out += ", ";
    Gen(out, e->Items[i]);
  }
}

void TExprTranslator::GenLookup(std::string& out, std::string_view fn, const TExpr* e, std::string_view tail) {
  out += fn;
  Gen(out, e->Items[0]);
  out += ", ";
  if (e->Kind == ekItem)
    Gen(out, e->Items[1]);
  else if (e->Flag)
    out += e->Text;  // `obj.0`: the digits as an integer literal
  else
    AppendPyStr(out, e->Text);
  out += tail;
}

void TExprTranslator::Gen(std::string& out, const TExpr* e) {
  const auto& items = e->Items;
  switch (e->Kind) {
    case ekName:
      GenName(out, e);
      break;
    case ekConst:
    case ekStr:
      out += e->Text;
      break;
    case ekList:
      out += '[';
      GenItems(out, e);
      out += ']';
      break;
    case ekTuple:
      out += '(';
      GenItems(out, e);
      out += items.size() == 1 ? ",)" : ")";
      break;
    case ekDict:
      out += '{';
      for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (i > 0) out += ", ";
        Gen(out, items[i]);
        out += ": ";
        Gen(out, items[i + 1]);
      }
      out += '}';
      break;
    case ekConcat:
      out += "concat(";
      GenItems(out, e);
      out += ')';
      break;
    case ekAttr:
      // A keyword (`attrs.class`) cannot follow a dot in Python: such a
      // name is looked up like any other.
      if (IsRuntimeObject(items[0]) && !e->Flag && !IsPyKeyword(e->Text)) {
        Gen(out, items[0]);
        out += '.';
        out += e->Text;
      } else {
        GenLookup(out, "getattr_(", e, ")");
      }
      break;
    case ekItem:
      GenLookup(out, "getitem(", e, ")");
      break;
    case ekSlice:
      Gen(out, items[0]);
      out += '[';
      GenOptional(out, items[1]);
      out += ':';
      GenOptional(out, items[2]);
      if (items.size() == 4) {
        out += ':';
        GenOptional(out, items[3]);
      }
      out += ']';
      break;
    case ekCall:
      Gen(out, items[0]);
      out += '(';
      GenArgs(out, e);
      out += ')';
      break;
    case ekFilter:
      OpenFilterCall(out, e->Text);
      // `default` must see a missing value as UNDEFINED rather than fail on it.
      if (IsWord(e->Text, "default") || IsWord(e->Text, "d"))
        GenSafe(out, items[0]);
      else
        Gen(out, items[0]);
      CloseCall(out, e);
      break;
    case ekTest:
      GenTest(out, e);
      break;
    case ekUnary:
      out += '(';
      out += e->Text;
      Gen(out, items[0]);
      out += ')';
      break;
    case ekNot:
      out += "(not ";
      Gen(out, items[0]);
      out += ')';
      break;
    case ekBinary:
      out += '(';
      Gen(out, items[0]);
      out += ' ';
      out += e->Text;
      out += ' ';
      Gen(out, items[1]);
      out += ')';
      break;
    case ekCompare:
      out += '(';
      Gen(out, items[0]);
      for (std::size_t i = 0; i < e->Ops.size(); ++i) {
        out += ' ';
        out += e->Ops[i];
        out += ' ';
        Gen(out, items[i + 1]);
      }
      out += ')';
      break;
    case ekCond:
      out += '(';
      Gen(out, items[0]);
      out += " if ";
      Gen(out, items[1]);
      out += " else ";
      if (items[2])
        Gen(out, items[2]);
      else
        out += "\"\"";
      out += ')';
      break;
  }
}

void TExprTranslator::GenArgs(std::string& out, const TExpr* e) {
  const std::size_t start = out.size();
  // Keywords that Python reserves (`class=`) cannot be written as keyword
  // arguments; they travel in one trailing `**{...}` instead.
  std::string reserved;
  for (const TCallArg& arg : e->Args) {
    switch (arg.Kind) {
      case caPositional:
        break;
      case caKeyword:
        if (IsUnbindablePyName(arg.Name)) {
          AppendPyStr(reserved, arg.Name);
          reserved += ": ";
          Gen(reserved, arg.Value);
          reserved += ", ";
          continue;
        }
        out += arg.Name;
        out += '=';
        break;
      case caStar:
        out += '*';
        break;
      case caDoubleStar:
        out += "**";
        break;
    }
    Gen(out, arg.Value);
    out += ", ";
  }
  if (!reserved.empty()) {
    reserved.resize(reserved.size() - 2);
    out += "**{";
    out += reserved;
    out += "}, ";
  }
  if (out.size() > start) out.resize(out.size() - 2);
}

void TExprTranslator::GenSafe(std::string& out, const TExpr* e) {
  if (IsGlobal(e)) {
    out += "_globals.get(";
    AppendPyStr(out, e->Text);
    out += ", UNDEFINED)";
  } else if (e->Kind == ekAttr) {
    GenLookup(out, "getattr_(", e, ", UNDEFINED)");
  } else if (e->Kind == ekItem) {
    GenLookup(out, "getitem(", e, ", UNDEFINED)");
  } else {
    Gen(out, e);
  }
}

void TExprTranslator::GenDefined(std::string& out, const TExpr* e) {
  if (IsGlobal(e)) {
    out += '(';
    AppendPyStr(out, e->Text);
    out += " in _globals)";
  } else if (e->Kind == ekName) {
    // Written for its effect only: `loop` outside a loop fails, inside one it marks the loop used.
    const std::size_t mark = out.size();
    GenName(out, e);
    out.resize(mark);
    out += "True";
  } else if (e->Kind == ekAttr || e->Kind == ekItem) {
    GenLookup(out, "has_attr(", e, ")");
  } else {
    out += '(';
    Gen(out, e);
    out += " is not None)";
  }
}

namespace {

// A test written inline as Python: Open + value + Op + arguments + ")".
struct TInlineTest {
  std::string_view Name;
  std::string_view Open;
  std::string_view Op;
  bool TakesArgs;  // false: arguments are written for their effects only and dropped
};

constexpr std::array<TInlineTest, 13> kInlineTests = {{
    {"none", "(", " is None", false},
    {"in", "(", " in ", true},
    {"callable", "callable(", "", false},
    {"sameas", "(", " is ", true},
    {"eq", "(", " == ", true},
    {"equalto", "(", " == ", true},
    {"ne", "(", " != ", true},
    {"gt", "(", " > ", true},
    {"greaterthan", "(", " > ", true},
    {"ge", "(", " >= ", true},
    {"lt", "(", " < ", true},
    {"lessthan", "(", " < ", true},
    {"le", "(", " <= ", true},
}};

}  // namespace

void TExprTranslator::GenTest(std::string& out, const TExpr* e) {
  const bool undefinedTest = IsWord(e->Text, "undefined");
  const bool definedTest = undefinedTest || IsWord(e->Text, "defined");
  // `undefined` is `defined` turned round.
  const bool negated = e->Flag != undefinedTest;
  if (negated) out += "(not ";
  if (definedTest) {
    GenDefined(out, e->Items[0]);  // any arguments are ignored
  } else {
    const auto* inl = std::find_if(kInlineTests.begin(), kInlineTests.end(),
                                   [e](const TInlineTest& t) { return t.Name == e->Text; });
    if (inl == kInlineTests.end()) {
      UsesTests = true;
      out += "_t[";
      AppendPyStr(out, e->Text);
      out += "](";
      Gen(out, e->Items[0]);
      CloseCall(out, e);
    } else {
      // Written as an operator, the test has room for one plain operand.
      if (inl->TakesArgs && (e->Args.size() != 1 || e->Args[0].Kind != caPositional)) {
        Fail(e->Pos, "The `" + std::string(e->Text) + "` test takes one argument");
      }
      out += inl->Open;
      Gen(out, e->Items[0]);
      out += inl->Op;
      const std::size_t mark = out.size();
      GenArgs(out, e);
      // Dropped arguments are still written first: `loop` among them must fail or mark its loop.
      if (!inl->TakesArgs) out.resize(mark);
      out += ')';
    }
  }
  if (negated) out += ')';
}

void TExprTranslator::OpenFilterCall(std::string& out, std::string_view name) {
  UsesFilters = true;
  out += "_f[";
  AppendPyStr(out, name);
  out += "](";
}

void TExprTranslator::CloseCall(std::string& out, const TExpr* e) {
  out += ", ";
  const std::size_t mark = out.size();
  GenArgs(out, e);
  if (out.size() == mark) out.resize(mark - 2);
  out += ')';
}

std::string TExprTranslator::FilterCall(std::string_view name, std::string_view value, std::string_view args) {
  std::string out;
  OpenFilterCall(out, name);
  out += value;
  if (!args.empty()) {
    out += ", ";
    out += args;
  }
  out += ')';
  return out;
}

// ---------------------------------------------------------------------------
// Statement heads

// A loop or set target becomes a Python assignment target, which no Python
// keyword (the operator words `in`, `if`, `and`, ... among them) nor
// `__debug__` can be.
void TExprTranslator::FailOnKeywordName() {
  if (IsUnbindablePyName(TokText)) Fail(TokPos, "`" + std::string(TokText) + "` cannot be a variable name");
}

void TExprTranslator::ReadTargetName(TStringArray& names) {
  if (TokKind != etName) Fail(TokPos, "Expected a variable name");
  FailOnKeywordName();
  names.emplace_back(TokText);
  Next();
}

std::string TExprTranslator::TranslateTarget(TStringArray& names) {
  names.clear();
  const bool parenthesised = TokCode == tcLParen;
  if (parenthesised) Next();
  ReadTargetName(names);
  while (TokCode == tcComma) {
    Next();
    if (TokCode == tcRParen || TokCode == twIn) break;  // a trailing comma
    ReadTargetName(names);
  }
  if (parenthesised) ExpectMark(tcRParen, ")");
  if (names.size() == 1) return names[0];
  std::string target = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) target += ", ";
    target += names[i];
  }
  target += ')';
  return target;
}

TForHead TExprTranslator::TranslateFor(TScope* scope) {
  TForHead head;
  head.Target = TranslateTarget(head.Names);
  if (TokCode != twIn) Fail(TokPos, "Expected `in`");
  Next();
  // ParseOr, not ParseExpression: a following `if` starts the loop's condition.
  TExpr* iter = nullptr;
  {
    TDepthGuard level(*this, TokPos);
    iter = ParseOr();
  }
  TExpr* cond = nullptr;
  if (TokCode == twIf) {
    Next();
    cond = ParseExpression();
  }
  if (IsName("recursive")) {
    head.Recursive = true;
    Next();
  }
  ParseEnd(" in for statement");

  // The loop's own targets are not visible to the iterable, only to the condition.
  Scope = scope;
  head.Iter = Gen(iter);
  if (cond) {
    // A recursive loop's condition runs inside the loop's def: the names it
    // reads from around are noted for that def.
    TDefNames condDef;
    TScope condScope(scope, head.Recursive ? &condDef : nullptr);
    for (const std::string& name : head.Names) condScope.Add(name);
    TScopeSwap swap(Scope, &condScope);
    InCondition = true;
    head.Cond = Gen(cond);
    InCondition = false;
    if (head.Recursive) head.CondReads = condDef.ReadOrder();
  }
  return head;
}

TSetHead TExprTranslator::TranslateSet() {
  TSetHead head;
  if (TokKind != etName) Fail(TokPos, "Expected a variable name after `set`");
  FailOnKeywordName();
  head.Name = TokText;
  Next();
  if (TokCode == tcComma || TokCode == tcDot || TokCode == tcLBracket)
    Fail(TokPos, "vantle only supports `{% set name = value %}`");
  ExpectMark(tcAssign, "=");
  TExpr* value = ParseExpression();
  ParseEnd(" in set statement");
  head.Value = Gen(value);
  return head;
}

std::string TExprTranslator::TranslateFilterChain(std::string_view value) {
  std::vector<TExpr*> filters;
  for (;;) {
    if (TokKind != etName) Fail(TokPos, "Expected a filter name");
    filters.push_back(ParseFilter(nullptr));
    if (TokCode != tcPipe) break;
    Next();
  }
  ParseEnd(" in filter statement");
  // The calls nest: the first filter, innermost, is as deep as there are
  // filters, and its arguments one level deeper.
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const int depth = static_cast<int>(filters.size() - i) + filters[i]->Height - 1;
    if (depth > kMaxExprDepth) Fail(filters[i]->Pos, kTooDeep);
  }
  // The first filter is innermost: open the calls last to first, then close
  // them first to last so their arguments are written in source order.
  std::string out;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) OpenFilterCall(out, (*it)->Text);
  out += value;
  for (const TExpr* filter : filters) CloseCall(out, filter);
  return out;
}

std::string TExprTranslator::TranslateCallBlock(std::string_view caller) {
  if (TokKind == etEnd) Fail(TokPos, "`{% call %}` needs something to call");
  TExpr* node = ParsePostfix(ParsePrimary());
  ParseEnd(" in call statement; expected `name` or `name(args)`");
  // Only the outermost call receives the body: `f(1)(2)` gives `f(1)(C, 2)`.
  const bool isCall = node->Kind == ekCall;
  std::string out;
  Gen(out, isCall ? node->Items[0] : node);
  out += '(';
  out += caller;
  if (isCall)
    CloseCall(out, node);
  else
    out += ')';
  return out;
}

}  // namespace vantle
