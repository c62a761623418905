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

#include "util/errors.h"

namespace vantle {

namespace {

// Deepest nesting accepted, counting the outermost expression as one level:
// recursion of the parser (brackets, prefix operators, `not`, `else`) and the
// height of the tree (which the writer recurses over). Python itself refuses
// brackets nested about this deep, and nearly every level is written with a
// bracket of its own, so deeper text could never load; the bound also keeps
// the recursion far from the end of the stack on hostile input.
constexpr int kMaxExprDepth = 200;
const char* const kTooDeep = "Expression is nested too deeply";

const char* const kLoopOutside = "`loop` used outside of a for loop";

bool IsBlankByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsHexOrUnderscore(unsigned char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '_';
}

bool IsTwoByteOp(unsigned char a, unsigned char b) {
  return (a == '*' && b == '*') || (a == '/' && b == '/') ||
         (b == '=' && (a == '=' || a == '!' || a == '<' || a == '>'));
}

bool IsOneByteOp(unsigned char c) {
  static constexpr std::string_view kMarks = "%()*+,-./:;<=>[]{|}~";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// Words that start or continue an operator and so cannot name a loop target.
constexpr std::array<std::string_view, 6> kReservedTargets = {"in", "if", "and", "or", "not", "is"};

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
  if (Names.find(name) == Names.end()) Names.emplace(name);
}

bool TScope::IsLocal(std::string_view name) const {
  for (const TScope* s = this; s; s = s->Parent)
    if (s->Names.find(name) != s->Names.end()) return true;
  return false;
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
  Height = std::max(Height, arg.Value->Height + 1);
  Args.push_back(std::move(arg));
}

const std::array<std::string_view, 23> PyBuiltins = {
    "range", "dict",  "list", "tuple",  "set",       "len",     "min",      "max",
    "sum",   "abs",   "round", "str",   "int",       "float",   "bool",     "zip",
    "enumerate", "sorted", "reversed", "isinstance", "getattr", "hasattr", "print"};

bool IsPyBuiltin(std::string_view name) {
  return std::find(PyBuiltins.begin(), PyBuiltins.end(), name) != PyBuiltins.end();
}

// ---------------------------------------------------------------------------
// Tokenizer

TExprTranslator::TExprTranslator(std::string_view fileName, std::string_view source, std::string_view text,
                                 int base, TScope* scope)
    : FileName(fileName), Source(source), Text(text), Base(base), Scope(scope) {
  Next();
}

void TExprTranslator::Next() {
  const int len = static_cast<int>(Text.size());
  auto at = [this](int p) { return static_cast<unsigned char>(Text[static_cast<std::size_t>(p - 1)]); };
  while (Pos <= len && IsBlankByte(at(Pos))) ++Pos;
  TokPos = Pos;
  if (Pos > len) {
    TokKind = etEnd;
    TokText = {};
    return;
  }
  const unsigned char c = at(Pos);
  if (c == '"' || c == '\'') {
    ++Pos;
    while (true) {
      if (Pos > len) Fail(TokPos, "Unclosed string");
      if (at(Pos) == c) break;
      Pos += at(Pos) == '\\' ? 2 : 1;  // a backslash takes the next byte with it
    }
    ++Pos;
    TokKind = etString;
  } else if (IsDigit(c)) {
    TokKind = etInt;
    if (c == '0' && Pos < len && std::string_view("BOXbox").find(Text[static_cast<std::size_t>(Pos)]) !=
                                     std::string_view::npos) {
      Pos += 2;
      while (Pos <= len && IsHexOrUnderscore(at(Pos))) ++Pos;
    } else {
      while (Pos <= len && (IsDigit(at(Pos)) || at(Pos) == '_')) ++Pos;
      if (Pos < len && at(Pos) == '.' && IsDigit(at(Pos + 1))) {
        TokKind = etFloat;
        ++Pos;
        while (Pos <= len && (IsDigit(at(Pos)) || at(Pos) == '_')) ++Pos;
      }
      if (Pos <= len && (at(Pos) == 'E' || at(Pos) == 'e')) {
        TokKind = etFloat;
        ++Pos;
        if (Pos <= len && (at(Pos) == '+' || at(Pos) == '-')) ++Pos;
        while (Pos <= len && IsDigit(at(Pos))) ++Pos;
      }
    }
  } else if (IsLetter(c)) {
    while (Pos <= len && (IsLetter(at(Pos)) || IsDigit(at(Pos)))) ++Pos;
    TokKind = etName;
  } else {
    TokKind = etOp;
    if (Pos < len && IsTwoByteOp(c, at(Pos + 1)))
      Pos += 2;
    else if (IsOneByteOp(c))
      ++Pos;
    else
      Fail(Pos, std::string("Unexpected character `") + static_cast<char>(c) + "`");
  }
  TokText = Text.substr(static_cast<std::size_t>(TokPos - 1), static_cast<std::size_t>(Pos - TokPos));
}

bool TExprTranslator::IsName(std::string_view s) const { return TokKind == etName && TokText == s; }

bool TExprTranslator::IsOp(std::string_view s) const { return TokKind == etOp && TokText == s; }

void TExprTranslator::Expect(std::string_view s) {
  if (IsOp(s) || IsName(s)) {
    Next();
    return;
  }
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

TExpr* TExprTranslator::Node(TExprKind kind, int pos, std::string text) {
  TExpr& e = Nodes.emplace_back();
  e.Kind = kind;
  e.Pos = pos;
  e.Text = std::move(text);
  return &e;
}

void TExprTranslator::AddItem(TExpr* node, TExpr* item) {
  node->Add(item);
  if (node->Height > kMaxExprDepth) Fail(node->Pos, kTooDeep);
}

void TExprTranslator::AddArg(TExpr* node, TCallArg arg) {
  node->AddArg(std::move(arg));
  if (node->Height > kMaxExprDepth) Fail(node->Pos, kTooDeep);
}

TExpr* TExprTranslator::ParseExpression() {
  TDepthGuard level(*this, TokPos);
  TExpr* e = ParseOr();
  while (IsName("if")) {
    TExpr* cond = Node(ekCond, TokPos);
    Next();
    AddItem(cond, e);
    AddItem(cond, ParseOr());
    if (IsName("else")) {
      Next();
      AddItem(cond, ParseExpression());
    } else {
      AddItem(cond, nullptr);
    }
    e = cond;
  }
  return e;
}

TExpr* TExprTranslator::ParseChain(TExpr* (TExprTranslator::*next)(), std::initializer_list<std::string_view> ops,
                                   bool words) {
  TExpr* left = (this->*next)();
  for (;;) {
    if (TokKind != (words ? etName : etOp) || std::find(ops.begin(), ops.end(), TokText) == ops.end()) return left;
    TExpr* node = Node(ekBinary, TokPos, std::string(TokText));
    Next();
    AddItem(node, left);
    AddItem(node, (this->*next)());
    left = node;
  }
}

TExpr* TExprTranslator::ParseOr() { return ParseChain(&TExprTranslator::ParseAnd, {"or"}, true); }

TExpr* TExprTranslator::ParseAnd() { return ParseChain(&TExprTranslator::ParseNot, {"and"}, true); }

TExpr* TExprTranslator::ParseNot() {
  if (!IsName("not")) return ParseCompare();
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
    std::string op;
    if (TokKind == etOp && (TokText == "==" || TokText == "!=" || TokText == "<" || TokText == ">" ||
                            TokText == "<=" || TokText == ">=")) {
      op = TokText;
      Next();
    } else if (IsName("in")) {
      op = "in";
      Next();
    } else if (IsName("not")) {
      Next();
      if (!IsName("in")) Fail(TokPos, "Expected `in` after `not`");
      Next();
      op = "not in";
    } else {
      break;
    }
    if (!chain) {
      chain = Node(ekCompare, first->Pos);
      AddItem(chain, first);
    }
    chain->Ops.push_back(std::move(op));
    AddItem(chain, ParseMath1());
  }
  return chain ? chain : first;
}

TExpr* TExprTranslator::ParseMath1() { return ParseChain(&TExprTranslator::ParseConcat, {"+", "-"}, false); }

TExpr* TExprTranslator::ParseConcat() {
  TExpr* first = ParseMath2();
  TExpr* chain = nullptr;
  while (IsOp("~")) {
    if (!chain) {
      chain = Node(ekConcat, first->Pos);
      AddItem(chain, first);
    }
    Next();
    AddItem(chain, ParseMath2());
  }
  return chain ? chain : first;
}

TExpr* TExprTranslator::ParseMath2() {
  return ParseChain(&TExprTranslator::ParsePow, {"*", "/", "//", "%"}, false);
}

TExpr* TExprTranslator::ParsePow() {
  TExpr* left = ParseUnary(true);
  while (IsOp("**")) {
    TExpr* node = Node(ekBinary, TokPos, "**");
    Next();
    AddItem(node, left);
    AddItem(node, ParseUnary(true));
    left = node;
  }
  return left;
}

TExpr* TExprTranslator::ParseUnary(bool withFilters) {
  TExpr* result;
  if (IsOp("-") || IsOp("+")) {
    TDepthGuard level(*this, TokPos);
    result = Node(ekUnary, TokPos, std::string(TokText));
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
      if (TokText == "true" || TokText == "True")
        e = Node(ekConst, pos, "True");
      else if (TokText == "false" || TokText == "False")
        e = Node(ekConst, pos, "False");
      else if (TokText == "none" || TokText == "None")
        e = Node(ekConst, pos, "None");
      else
        e = Node(ekName, pos, std::string(TokText));
      Next();
      return e;
    }
    case etInt:
    case etFloat: {
      TExpr* e = Node(ekConst, pos, std::string(TokText));
      Next();
      return e;
    }
    case etString: {
      TExpr* e = Node(ekStr, pos);
      AppendOneLineLiteral(e->Text, TokText);
      Next();
      while (TokKind == etString) {
        e->Text += ' ';
        AppendOneLineLiteral(e->Text, TokText);
        Next();
      }
      return e;
    }
    case etEnd:
      Fail(pos, "Unexpected end of expression");
    case etOp:
      break;
  }
  if (IsOp("(")) {
    Next();
    TExpr* tuple = Node(ekTuple, pos);
    const bool trailing = ParseSequence(tuple, ")");
    // `(a)` is plain grouping; `(a,)`, `()` and `(a, b)` are tuples.
    if (!trailing && tuple->Items.size() == 1) return tuple->Items[0];
    return tuple;
  }
  if (IsOp("[")) {
    Next();
    TExpr* list = Node(ekList, pos);
    ParseSequence(list, "]");
    return list;
  }
  if (IsOp("{")) {
    Next();
    TExpr* dict = Node(ekDict, pos);
    while (!IsOp("}")) {
      AddItem(dict, ParseExpression());
      Expect(":");
      AddItem(dict, ParseExpression());
      if (!IsOp(",")) break;
      Next();
    }
    Expect("}");
    return dict;
  }
  Fail(pos, "Unexpected `" + std::string(TokText) + "`");
}

bool TExprTranslator::ParseSequence(TExpr* node, std::string_view close) {
  bool trailing = false;
  while (!IsOp(close)) {
    AddItem(node, ParseExpression());
    trailing = IsOp(",");
    if (!trailing) break;
    Next();
  }
  Expect(close);
  return trailing;
}

TExpr* TExprTranslator::ParsePostfix(TExpr* obj) {
  for (;;) {
    const int pos = TokPos;
    if (IsOp(".")) {
      Next();
      if (TokKind != etName && TokKind != etInt) Fail(TokPos, "Expected an attribute name after `.`");
      TExpr* attr = Node(ekAttr, pos, std::string(TokText));
      attr->Flag = TokKind == etInt;
      Next();
      AddItem(attr, obj);
      obj = attr;
    } else if (IsOp("[")) {
      Next();
      TExpr* item = Node(ekItem, pos);
      AddItem(item, obj);
      AddItem(item, IsOp(":") ? nullptr : ParseExpression());
      if (IsOp(":")) {
        item->Kind = ekSlice;
        Next();
        AddItem(item, IsOp(":") || IsOp("]") ? nullptr : ParseExpression());
        if (IsOp(":")) {
          Next();
          AddItem(item, IsOp("]") ? nullptr : ParseExpression());
        }
      }
      Expect("]");
      obj = item;
    } else if (IsOp("(")) {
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
  if (!IsOp("(")) return false;
  Next();
  while (!IsOp(")")) {
    TCallArg arg;
    if (TokKind == etName) {
      // One token of look-ahead for `name=`, undone when no `=` follows.
      const int savedPos = Pos;
      const TExprTokenKind savedKind = TokKind;
      const std::string_view savedText = TokText;
      const int savedTokPos = TokPos;
      Next();
      if (IsOp("=")) {
        Next();
        arg.Kind = caKeyword;
        arg.Name = savedText;
      } else {
        Pos = savedPos;
        TokKind = savedKind;
        TokText = savedText;
        TokPos = savedTokPos;
      }
    }
    if (arg.Kind != caKeyword) {
      if (IsOp("**")) {
        arg.Kind = caDoubleStar;
        Next();
      } else if (IsOp("*")) {
        arg.Kind = caStar;
        Next();
      }
    }
    arg.Value = ParseExpression();
    AddArg(node, std::move(arg));
    if (!IsOp(",")) break;
    Next();
  }
  Expect(")");
  return true;
}

TExpr* TExprTranslator::ParseFilter(TExpr* obj) {
  if (TokKind != etName) Fail(TokPos, "Expected a filter name after `|`");
  TExpr* filter = Node(ekFilter, TokPos, std::string(TokText));
  Next();
  // Dotted filter names (`ns.upper`) take whatever token follows each dot.
  while (IsOp(".")) {
    Next();
    filter->Text += '.';
    filter->Text += TokText;
    Next();
  }
  AddItem(filter, obj);
  ParseCallArgs(filter);
  return filter;
}

bool TExprTranslator::TestTakesBareArg() {
  if (TokKind == etEnd) return false;
  if (TokKind == etOp && !IsOp("[") && !IsOp("{") && !IsOp("(")) return false;
  if (IsName("else") || IsName("or") || IsName("and") || IsName("if")) return false;
  if (IsName("is")) Fail(TokPos, "You cannot chain multiple tests with one `is`");
  return true;
}

TExpr* TExprTranslator::ParseFilterExpr(TExpr* obj) {
  for (;;) {
    if (IsOp("|")) {
      Next();
      obj = ParseFilter(obj);
      continue;
    }
    if (!IsName("is")) return obj;
    TExpr* test = Node(ekTest, TokPos);
    Next();
    if (IsName("not")) {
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
      AddArg(test, std::move(arg));
    }
    obj = test;
  }
}

// ---------------------------------------------------------------------------
// Python output

std::string TExprTranslator::Translate() {
  TExpr* e = ParseExpression();
  ParseEnd("");
  return Gen(e);
}

std::string TExprTranslator::Gen(const TExpr* e) {
  std::string out;
  Gen(out, e);
  return out;
}

std::string TExprTranslator::GenArgs(const TExpr* e) {
  std::string out;
  GenArgs(out, e);
  return out;
}

bool TExprTranslator::IsGlobal(const TExpr* e) const {
  return e->Kind == ekName && e->Text != "loop" && !(Scope && Scope->IsLocal(e->Text)) && !IsPyBuiltin(e->Text);
}

bool TExprTranslator::IsRuntimeObject(const TExpr* e) const {
  return e->Kind == ekName && (e->Text == "loop" || (e->Text == "attrs" && Scope && Scope->IsLocal("attrs")));
}

void TExprTranslator::GenName(std::string& out, const TExpr* e) {
  if (e->Text == "loop") {
    TScope* loopScope = Scope ? Scope->LoopScope() : nullptr;
    if (!loopScope) Fail(e->Pos, kLoopOutside);
    loopScope->LoopUsed = true;
    out += loopScope->LoopVar;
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
      if (IsRuntimeObject(items[0]) && !e->Flag) {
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
      if (e->Text == "default" || e->Text == "d")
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
        if (IsPyKeyword(arg.Name)) {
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
  const bool definedTest = e->Text == "defined" || e->Text == "undefined";
  // `undefined` is `defined` turned round.
  const bool negated = e->Flag != (e->Text == "undefined");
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

void TExprTranslator::ReadTargetName(TStringArray& names) {
  if (TokKind != etName) Fail(TokPos, "Expected a variable name");
  if (std::find(kReservedTargets.begin(), kReservedTargets.end(), TokText) != kReservedTargets.end())
    Fail(TokPos, "`" + std::string(TokText) + "` cannot be a variable name");
  names.emplace_back(TokText);
  Next();
}

std::string TExprTranslator::TranslateTarget(TStringArray& names) {
  names.clear();
  const bool parenthesised = IsOp("(");
  if (parenthesised) Next();
  ReadTargetName(names);
  while (IsOp(",")) {
    Next();
    if (IsOp(")") || IsName("in")) break;  // a trailing comma
    ReadTargetName(names);
  }
  if (parenthesised) Expect(")");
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
  if (!IsName("in")) Fail(TokPos, "Expected `in`");
  Next();
  // ParseOr, not ParseExpression: a following `if` starts the loop's condition.
  TExpr* iter = ParseOr();
  TExpr* cond = nullptr;
  if (IsName("if")) {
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
    TScope condScope(scope);
    for (const std::string& name : head.Names) condScope.Add(name);
    TScopeSwap swap(Scope, &condScope);
    head.Cond = Gen(cond);
  }
  return head;
}

TSetHead TExprTranslator::TranslateSet() {
  TSetHead head;
  if (TokKind != etName) Fail(TokPos, "Expected a variable name after `set`");
  head.Name = TokText;
  Next();
  if (IsOp(",") || IsOp(".") || IsOp("[")) Fail(TokPos, "vantle only supports `{% set name = value %}`");
  Expect("=");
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
    if (!IsOp("|")) break;
    Next();
  }
  ParseEnd(" in filter statement");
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
