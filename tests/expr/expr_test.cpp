/*
 * Tests TExprTranslator, which turns the expressions of a template into Python source text. The
 * tables cover the tokenizer, scope lookups and the parse tree. Scope lookups decide whether a
 * name is written bare, read through _globals, or replaced by a loop variable. Further tables
 * cover the generated Python, errors with their line and column, the nesting limit, the heads of
 * for, set, filter and call statements, and TExprMemo. A translator is built from a file name, the
 * source, the expression text, the expression's 1-based offset in the source and a scope; it reads
 * its first token on construction. Attempt turns a thrown ECompileError into an "error L:C:
 * message" string, so each row compares one string.
 */
#include "expr/expr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"

namespace vantle {
namespace {

// The file name carried by every error. Of the checks here, only ECompileError::Format shows it.
const char* const kFile = "/t/a.vt";

// One row of the tables that map a text to its expected dump or output.
struct TCase {
  const char* Text;
  const char* Expected;
};

// A scope chain for one case: a root holding `locals` (blank-separated) and,
// when `loopVar` is given, a loop scope below it. Top() is the innermost.
struct TScopes {
  // Splitting on single blanks yields empty pieces wherever blanks are doubled or at the ends, and
  // these are skipped. The loop scope has Root as its parent, so lookups from it reach the root's
  // names.
  TScopes(const std::string& locals, const std::string& loopVar) {
    for (const std::string& name : Split(locals, ' '))
      if (!name.empty()) Root.Add(name);
    if (!loopVar.empty()) {
      Loop = std::make_unique<TScope>(&Root);
      Loop->LoopVar = loopVar;
    }
  }
  TScope* Top() { return Loop ? Loop.get() : &Root; }

  TScope Root;
  std::unique_ptr<TScope> Loop;
};

// The translated text, or "error L:C: message".
template <typename F>
std::string Attempt(const std::string& text, TScope* scope, F translate) {
  try {
    // The expression is its own source and starts at offset 1, so error columns count from its
    // first byte.
    TExprTranslator t(kFile, text, text, 1, scope);
    return translate(t);
  } catch (const ECompileError& e) {
    return "error " + std::to_string(e.Line) + ":" + std::to_string(e.Col) + ": " + e.Message;
  }
}

std::string Translate(const std::string& text, TScope* scope) {
  return Attempt(text, scope, [](TExprTranslator& t) { return t.Translate(); });
}

// rfind from position 0 can only match at the start, so this is a prefix test.
bool IsError(const std::string& result) { return result.rfind("error ", 0) == 0; }

std::string ErrorAt(int col, const std::string& msg) { return "error 1:" + std::to_string(col) + ": " + msg; }

// ---------------------------------------------------------------------------
// Tokenizer

const char* const kTokenKinds[] = {"name", "int", "float", "string", "op", "end"};

// One token per line: kind, text and position.
std::string DumpTokens(const std::string& text) {
  // The constructor has already read the first token, so the loop prints before calling Next and
  // stops after printing end. TokKind indexes kTokenKinds, whose order must follow the token
  // kinds. On a lexical error, the tokens read so far stay in the dump, followed by the error's
  // column.
  std::string out;
  try {
    TExprTranslator t(kFile, text, text, 1, nullptr);
    for (;;) {
      out += kTokenKinds[t.TokKind];
      out += ' ';
      out += t.TokText;
      out += '@' + std::to_string(t.TokPos) + '\n';
      if (t.TokKind == etEnd) break;
      t.Next();
    }
  } catch (const ECompileError& e) {
    out += "error " + std::to_string(e.Col) + ": " + e.Message + '\n';
  }
  return out;
}

// Positions are 1-based byte offsets, and end sits one past the last byte: a blank text ends at 1,
// four blanks end at 5. A leading zero is refused in a whole number such as 01 but accepted in a
// float such as 01.5. "1." and ".5" are not floats; the dot stays an operator, so foo.0 reads as
// an attribute.
const TCase kTokenCases[] = {
    {"", "end @1\n"},
    {" \t\r\n", "end @5\n"},
    {"0x1F 0o17 0b101 0X_ff", "int 0x1F@1\nint 0o17@6\nint 0b101@11\nint 0X_ff@17\nend @22\n"},
    // The token is the whole run; Python must read it as a number too.
    {"0b1_0 0o7_7 0x_a_F 00 0_0 1_2.3_4e+5_6", "int 0b1_0@1\nint 0o7_7@7\nint 0x_a_F@13\nint 00@20\nint 0_0@23\n"
     "float 1_2.3_4e+5@27\nname _6@37\nend @39\n"},
    {"0b12", "error 1: Invalid number `0b12`\n"},
    {"x 0x", "name x@1\nerror 3: Invalid number `0x`\n"},
    {"0o8", "error 1: Invalid number `0o8`\n"},
    {"0x__1", "error 1: Invalid number `0x__1`\n"},
    {"01", "error 1: Invalid number `01`\n"},
    {"0_1", "error 1: Invalid number `0_1`\n"},
    {"1__0", "error 1: Invalid number `1__0`\n"},
    {"1_", "error 1: Invalid number `1_`\n"},
    {"1_.5", "error 1: Invalid number `1_.5`\n"},
    {"2E+", "error 1: Invalid number `2E+`\n"},
    {"01.5 01e1", "float 01.5@1\nfloat 01e1@6\nend @10\n"},
    {"0", "int 0@1\nend @2\n"},
    {"1_000 1.5 1.5e-3 1e5", "int 1_000@1\nfloat 1.5@7\nfloat 1.5e-3@11\nfloat 1e5@18\nend @21\n"},
    {"1e", "error 1: Invalid number `1e`\n"},
    {"1.", "int 1@1\nop .@2\nend @3\n"},
    {".5", "op .@1\nint 5@2\nend @3\n"},
    {"1.e5", "int 1@1\nop .@2\nname e5@3\nend @5\n"},
    {"foo.0", "name foo@1\nop .@4\nint 0@5\nend @6\n"},
    {"'it\\'s'", "string 'it\\'s'@1\nend @8\n"},
    {"\"a\nb\" _x9", "string \"a\nb\"@1\nname _x9@7\nend @10\n"},
    {"a<=b", "name a@1\nop <=@2\nname b@4\nend @5\n"},
    {"a=<b", "name a@1\nop =@2\nop <@3\nname b@4\nend @5\n"},
    {"***", "op **@1\nop *@3\nend @4\n"},
    {"// == != >= %;~|{}", "op //@1\nop ==@4\nop !=@7\nop >=@10\nop %@13\nop ;@14\nop ~@15\nop |@16\nop {@17\nop }@18\nend @19\n"},
    {"'abc", "error 1: Unclosed string\n"},
    {"x \"a\\\"", "name x@1\nerror 3: Unclosed string\n"},
    {"a ! b", "name a@1\nerror 3: Unexpected character `!`\n"},
    {"x\\", "name x@1\nerror 2: Unexpected character `\\`\n"},
};

TEST(ExprTokenizer, Tokens) {
  for (const TCase& c : kTokenCases) EXPECT_EQ(c.Expected, DumpTokens(c.Text)) << "text: " << c.Text;
}

// Every byte from 0x80 to 0xFF, and each listed ASCII byte, is refused as the start of a token, at
// column 3 right after "a ".
TEST(ExprTokenizer, BytesThatStartNoToken) {
  std::string bad = "&^@$?#`\\\f\v";
  for (int c = 0x80; c <= 0xFF; ++c) bad += static_cast<char>(c);
  for (char c : bad) {
    const std::string text = std::string("a ") + c;
    EXPECT_EQ(ErrorAt(3, std::string("Unexpected character `") + c + "`"), Translate(text, nullptr))
        << "byte " << static_cast<int>(static_cast<unsigned char>(c));
  }
}

// IsName matches the current token's text exactly, so "in" does not match the name In, and a name
// token is never an operator.
TEST(ExprTokenizer, NamesCompareExactly) {
  TExprTranslator t(kFile, "In", "In", 1, nullptr);
  EXPECT_FALSE(t.IsName("in"));
  EXPECT_TRUE(t.IsName("In"));
  EXPECT_FALSE(t.IsOp("In"));
}

// ---------------------------------------------------------------------------
// Scopes

TEST(ExprScope, NamesParentsAndLoopScopes) {
  // A scope keeps each name once. Lookups go from a scope up through its parents, never down to
  // its children. LoopScope gives the nearest scope, itself included, that has a LoopVar.
  TScope root;
  root.Add("a");
  root.Add("a");
  EXPECT_EQ(1u, root.Size());
  TScope loop(&root);
  loop.LoopVar = "_l1";
  loop.Add("b");
  TScope inner(&loop);
  EXPECT_TRUE(inner.IsLocal("a"));
  EXPECT_TRUE(inner.IsLocal("b"));
  EXPECT_FALSE(root.IsLocal("b"));  // children are not seen
  EXPECT_FALSE(root.IsLocal("A"));
  EXPECT_EQ(&loop, loop.LoopScope());
  EXPECT_EQ(&loop, inner.LoopScope());
  EXPECT_EQ(nullptr, root.LoopScope());

  // Many names in one level, each kept once however often it is added.
  TScope wide;
  // Two rounds add each of the twelve names twice; a Size that counted duplicates would show 24.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 12; ++i) wide.Add("n" + std::to_string(i));
  EXPECT_EQ(12u, wide.Size());
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(wide.IsLocal("n" + std::to_string(i))) << i;
  EXPECT_FALSE(wide.IsLocal("n12"));
  // Lookups and LoopScope calls leave LoopUsed unset.
  EXPECT_FALSE(loop.LoopUsed);
}

// A bound name read from beyond the first level of a def is noted for the
// def (and for every def between); one that may be unbound is not, unless
// the same Python variable is bound around it.
TEST(ExprScope, DefsNoteTheBoundNamesTheyReadFromAround) {
  TScope wide;  // past the inline names, into the hashed ones
  for (int i = 0; i < 12; ++i) wide.Add("n" + std::to_string(i));
  for (const char* name : {"n1", "n11"}) {
    // A name marked may-be-unbound still counts as local, but not as bound at this level.
    wide.MarkMayBeUnbound(name);
    EXPECT_FALSE(wide.IsBoundHere(name)) << name;
    EXPECT_TRUE(wide.IsLocal(name)) << name;
  }
  // Adding the name again binds it at this level once more.
  wide.Add("n11");
  EXPECT_TRUE(wide.IsBoundHere("n11"));
  EXPECT_FALSE(wide.IsBoundHere("n12"));

  TDefNames outer, inner;
  // A scope given a TDefNames starts a def. Reads that reach past the def are noted there.
  TScope outerDef(&wide, &outer);
  outerDef.Add("own");
  TScope loop(&outerDef);
  TScope innerDef(&loop, &inner);
  // n0 comes from beyond both defs, so both note it, and the second read adds nothing. n1 may be
  // unbound and is noted by neither. n11, bound again, is noted by both. own sits in the outer
  // def's first level, so only the inner def notes it.
  for (const char* name : {"n0", "n1", "n11", "own", "n0"}) EXPECT_TRUE(innerDef.IsLocal(name)) << name;
  EXPECT_FALSE(innerDef.IsLocal("nowhere"));
  EXPECT_EQ(TStringArray({"n0", "n11"}), outer.ReadOrder());
  EXPECT_EQ(TStringArray({"n0", "n11", "own"}), inner.ReadOrder());
  // After n11 is noted as assigned, Captured holds n11 but not n0, which was only read.
  outer.NoteAssigned("n11");
  EXPECT_EQ(TStringArray({"n11"}), outer.Captured());

  // Maybe unbound in the outer def, which passes it in: bound there.
  loop.Add("n11");
  loop.MarkMayBeUnbound("n11");
  TDefNames third;
  TScope thirdDef(&loop, &third);
  EXPECT_TRUE(thirdDef.IsLocal("n11"));
  EXPECT_EQ(TStringArray({"n11"}), third.ReadOrder());
}

// ---------------------------------------------------------------------------
// Grammar: tree outlines

void DumpTree(std::string& out, const TExpr* e, int depth);

// Indents two blanks per depth level.
void DumpLine(std::string& out, int depth, const std::string& s) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += s;
  out += '\n';
}

// Indexed by TExpr::Kind, so the order must follow the kinds. kArgKinds is indexed the same way by
// TCallArg::Kind: plain, keyword, * and **.
const char* const kExprKinds[] = {"Name",  "Const",  "Str",  "List",  "Tuple",  "Dict",   "Attr",    "Item", "Slice",
                                  "Call",  "Filter", "Test", "Unary", "Not",    "Binary", "Concat", "Compare", "Cond"};
const char* const kArgKinds[] = {"", "kw ", "* ", "** "};

// One node per line: kind, text, flag, comparison operators and position;
// items below it, then arguments as "arg" lines with their values.
void DumpTree(std::string& out, const TExpr* e, int depth) {
  // A missing child prints as nil, as with a slice's omitted bounds or a conditional without else.
  if (!e) return DumpLine(out, depth, "nil");
  std::string line = kExprKinds[e->Kind];
  if (!e->Text.empty()) (line += ' ') += e->Text;
  if (e->Flag) line += " flag";
  // Ops holds the operators of a comparison chain, one per link.
  for (std::string_view op : e->Ops) ((line += " [") += op) += ']';
  DumpLine(out, depth, line + " @" + std::to_string(e->Pos));
  for (const TExpr* item : e->Items) DumpTree(out, item, depth + 1);
  for (const TCallArg& arg : e->Args) {
    DumpLine(out, depth + 1, std::string("arg ") + kArgKinds[arg.Kind] + std::string(arg.Name));
    DumpTree(out, arg.Value, depth + 2);
  }
}

// ParseEnd("") requires the whole text to be one expression. The scope is null because only the
// tree is looked at.
std::string ParseDump(const std::string& text) {
  TExprTranslator t(kFile, text, text, 1, nullptr);
  TExpr* e = t.ParseExpression();
  t.ParseEnd("");
  std::string out;
  DumpTree(out, e, 0);
  return out;
}

// A node's position is its operator or opening bracket: Binary at its **, Call at "(" and Slice at
// "[". ** groups left, so the outer node of "2 ** 3 ** 2" is the second **. A filter applies to
// the whole unary before it. Parentheses around one name add no node, while "(a,)" and "()" are
// tuples. Adjacent literals merge into one Str node with single blanks between them. A numeric
// attribute is flagged, and so is a negated test. none becomes Const None, while TRUE stays a
// name.
const TCase kTreeCases[] = {
    {"a < b <= c not in d", "Compare [<] [<=] [not in] @1\n  Name a @1\n  Name b @5\n  Name c @10\n  Name d @19\n"},
    {"a ~ b ~ c", "Concat @1\n  Name a @1\n  Name b @5\n  Name c @9\n"},
    {"2 ** 3 ** 2", "Binary ** @8\n  Binary ** @3\n    Const 2 @1\n    Const 3 @6\n  Const 2 @11\n"},
    {"-x|abs", "Filter abs @4\n  Unary - @1\n    Name x @2\n"},
    {"a[1:]", "Slice @2\n  Name a @1\n  Const 1 @3\n  nil\n"},
    {"a[::2]", "Slice @2\n  Name a @1\n  nil\n  nil\n  Const 2 @5\n"},
    {"a[::]", "Slice @2\n  Name a @1\n  nil\n  nil\n  nil\n"},
    {"a.0.b", "Attr b @4\n  Attr 0 flag @2\n    Name a @1\n"},
    {"(a)", "Name a @2\n"},
    {"(a,)", "Tuple @1\n  Name a @2\n"},
    {"()", "Tuple @1\n"},
    {"{a: 1,}", "Dict @1\n  Name a @2\n  Const 1 @5\n"},
    {"\"a\" 'b'  \"c\"", "Str \"a\" 'b' \"c\" @1\n"},
    {"f(a == 1, k=2, *s, **d,)",
     "Call @2\n  Name f @1\n  arg \n    Compare [==] @3\n      Name a @3\n      Const 1 @8\n  arg kw k\n    Const 2 @13\n"
     "  arg * \n    Name s @17\n  arg ** \n    Name d @22\n"},
    {"x is not divisibleby 3", "Test divisibleby flag @3\n  Name x @1\n  arg \n    Const 3 @22\n"},
    {"x|ns.upper(1)", "Filter ns.upper @3\n  Name x @1\n  arg \n    Const 1 @12\n"},
    {"x|a.", "Filter a. @3\n  Name x @1\n"},
    {"a if b", "Cond @3\n  Name a @1\n  Name b @6\n  nil\n"},
    {"TRUE or none", "Binary or @6\n  Name TRUE @1\n  Const None @9\n"},
};

TEST(ExprGrammar, TreeOutlines) {
  for (const TCase& c : kTreeCases) EXPECT_EQ(c.Expected, ParseDump(c.Text)) << "text: " << c.Text;
}

// ---------------------------------------------------------------------------
// Python output

struct TGenCase {
  const char* Text;
  const char* Locals;   // names of the root scope
  const char* LoopVar;  // when set, a loop scope below the root
  const char* Python;
};

// Locals are written bare. Other names become _globals['x'], or _globals.get('x', UNDEFINED) when
// they are the direct operand of default or d, but not of default_if_none. `loop` becomes the loop
// scope's variable. An attribute taken directly from a local or from `loop` gets a dot when it is
// a plain name. Keywords such as class and None, numbers, and attributes of anything else go
// through getattr_. Operators are fully parenthesised, and keyword arguments that are Python
// keywords move into **{...} at the end of the call.
const TGenCase kGenCases[] = {
    // The samples: `items` local, `user` and `title` global, loop `_l1`.
    {"user.name|upper ~ \" (\" ~ loop.index ~ \")\"", "items", "_l1",
     "concat(_f['upper'](getattr_(_globals['user'], 'name')), \" (\", _l1.index, \")\")"},
    {"title|default(\"Home\")", "items", "_l1", "_f['default'](_globals.get('title', UNDEFINED), \"Home\")"},
    {"items[0] if items is not none and len(items) > 1", "items", "_l1",
     "(getitem(items, 0) if ((not (items is None)) and (len(items) > 1)) else \"\")"},
    {"user is defined and user.age is divisibleby(3)", "items", "_l1",
     "(('user' in _globals) and _t['divisibleby'](getattr_(_globals['user'], 'age'), 3))"},

    // Names: locals, built-ins, globals, the runtime objects.
    {"list(x) + len(y) + Len + Range(3) + range(3)", "list", "",
     "((((list(_globals['x']) + len(_globals['y'])) + _globals['Len']) + _globals['Range'](3)) + range(3))"},
    {"loop.index", "loop", "_l1", "_l1.index"},
    {"loop.0", "", "_l1", "getattr_(_l1, 0)"},
    {"loop.parent.index", "", "_l1", "getattr_(_l1.parent, 'index')"},
    {"attrs.id", "attrs", "", "attrs.id"},
    {"attrs.id", "", "", "getattr_(_globals['attrs'], 'id')"},
    {"attrs.0", "attrs", "", "getattr_(attrs, 0)"},
    {"attrs.class ~ loop.None", "attrs", "_l1", "concat(getattr_(attrs, 'class'), getattr_(_l1, 'None'))"},
    {"attrs.__debug__", "attrs", "", "attrs.__debug__"},
    {"in", "", "", "_globals['in']"},

    // Safe operands of default.
    {"attrs.x|default(1)", "attrs", "", "_f['default'](getattr_(attrs, 'x', UNDEFINED), 1)"},
    {"x|d", "", "", "_f['d'](_globals.get('x', UNDEFINED))"},
    {"x|default", "", "", "_f['default'](_globals.get('x', UNDEFINED))"},
    {"x|default", "x", "", "_f['default'](x)"},
    {"x|default_if_none", "", "", "_f['default_if_none'](_globals['x'])"},
    {"a.b.c|default(1)", "", "", "_f['default'](getattr_(getattr_(_globals['a'], 'b'), 'c', UNDEFINED), 1)"},
    {"a[k]|d(a.0|d)", "a k", "", "_f['d'](getitem(a, k, UNDEFINED), _f['d'](getattr_(a, 0, UNDEFINED)))"},
    {"f()|d", "", "", "_f['d'](_globals['f']())"},

    // Filters.
    {"x|trim|upper", "", "", "_f['upper'](_f['trim'](_globals['x']))"},
    {"x|join(\", \")", "x", "", "_f['join'](x, \", \")"},
    {"x|ns.upper", "x", "", "_f['ns.upper'](x)"},
    {"-x|abs", "x", "", "_f['abs']((-x))"},

    // Tests.
    {"x is not undefined", "", "", "('x' in _globals)"},
    {"x is undefined", "", "", "(not ('x' in _globals))"},
    {"x is defined", "x", "", "True"},
    {"len is defined", "", "", "True"},
    {"loop is defined", "", "_l1", "True"},
    {"x.y is defined", "", "", "has_attr(_globals['x'], 'y')"},
    {"x.0 is defined", "x", "", "has_attr(x, 0)"},
    {"x[k] is not defined", "x", "", "(not has_attr(x, _globals['k']))"},
    {"f() is defined", "", "", "(_globals['f']() is not None)"},
    {"x is defined(1, 2)", "x", "", "True"},
    {"x is None", "x", "", "_t['None'](x)"},
    {"x is none", "x", "", "(x is None)"},
    {"x is not none", "x", "", "(not (x is None))"},
    {"x is in [1, 2]", "x", "", "(x in [1, 2])"},
    {"x is in y.z", "x", "", "(x in getattr_(_globals['y'], 'z'))"},
    {"x is callable", "x", "", "callable(x)"},
    {"x is sameas none", "x", "", "(x is None)"},
    {"x is eq 3 + 1", "x", "", "((x == 3) + 1)"},
    {"x is equalto(1) and x is ne 1", "x", "", "((x == 1) and (x != 1))"},
    {"[x is gt 1, x is greaterthan 1, x is ge 1, x is lt 1, x is lessthan 1, x is le 1]", "x", "",
     "[(x > 1), (x > 1), (x >= 1), (x < 1), (x < 1), (x <= 1)]"},
    {"x is odd or y", "x y", "", "(_t['odd'](x) or y)"},
    {"x is not odd", "x", "", "(not _t['odd'](x))"},
    {"x is divisibleby 3", "x", "", "_t['divisibleby'](x, 3)"},
    {"x is divisibleby(-3)", "x", "", "_t['divisibleby'](x, (-3))"},
    // Without parentheses an operator after the test name ends the test.
    {"x is odd + 1", "x", "", "(_t['odd'](x) + 1)"},
    {"x is defined() is true", "", "", "_t['true'](('x' in _globals))"},
    {"not x is defined", "", "", "(not ('x' in _globals))"},

    // Displays.
    {"(x,)", "x", "", "(x,)"},
    {"(x, y,)", "x y", "", "(x, y)"},
    {"[x,]", "x", "", "[x]"},
    {"[] + () + {}", "", "", "(([] + ()) + {})"},
    {"{'a': 1, b: [2, 3],}", "b", "", "{'a': 1, b: [2, 3]}"},

    // Literals are written as they were.
    {"(true, True, false, none, None)", "", "", "(True, True, False, None, None)"},
    {"0x_1F + 1_000 + 1.5e-3", "", "", "((0x_1F + 1_000) + 1.5e-3)"},
    {"\"a\" 'b' \"c\"", "", "", "\"a\" 'b' \"c\""},
    {"'it\\'s\\n'", "", "", "'it\\'s\\n'"},

    // Operators and precedence, fully parenthesised.
    {"-x + +y", "x y", "", "((-x) + (+y))"},
    {"not x", "x", "", "(not x)"},
    {"not not x", "x", "", "(not (not x))"},
    {"a < b < c", "a b c", "", "(a < b < c)"},
    {"a not in b", "a b", "", "(a not in b)"},
    {"not a in b", "a b", "", "(not (a in b))"},
    {"a == b != c >= d", "a b c d", "", "(a == b != c >= d)"},
    {"a or b and c", "a b c", "", "(a or (b and c))"},
    {"a - b - c", "a b c", "", "((a - b) - c)"},
    {"a // b % c * d / e", "a b c d e", "", "((((a // b) % c) * d) / e)"},
    {"2 ** 3 ** 2", "", "", "((2 ** 3) ** 2)"},
    {"-2 ** 2", "", "", "((-2) ** 2)"},
    {"2 ** -1", "", "", "(2 ** (-1))"},
    {"a + b|upper", "a b", "", "(a + _f['upper'](b))"},
    {"a ~ b + c", "a b c", "", "(concat(a, b) + c)"},
    {"a + b ~ c", "a b c", "", "(a + concat(b, c))"},
    {"a * b ~ c", "a b c", "", "concat((a * b), c)"},
    {"a if b", "a b", "", "(a if b else \"\")"},
    {"a if b else c if d else e", "a b c d e", "", "(a if b else (c if d else e))"},
    {"a if b if c else d", "a b c d", "", "((a if b else \"\") if c else d)"},

    // Postfixes.
    {"a.if", "a", "", "getattr_(a, 'if')"},
    {"a[1:] + a[::2] + a[:] + a[::] + a[1:2:3]", "a", "", "((((a[1:] + a[::2]) + a[:]) + a[::]) + a[1:2:3])"},
    {"a[b][-1]", "a b", "", "getitem(getitem(a, b), (-1))"},
    {"f(a == 1)", "f a", "", "f((a == 1))"},
    {"f(a=1, *b, c=2, **d, e=3) + f(class=1, b)", "f b", "",
     "(f(a=1, *b, c=2, **_globals['d'], e=3) + f(b, **{'class': 1}))"},
    {"f() + f(a,)", "f a", "", "(f() + f(a))"},
    {"f(class=1)", "f", "", "f(**{'class': 1})"},
    {"f(__debug__=1)", "f", "", "f(**{'__debug__': 1})"},
    {"f(*a, **b)", "f a b", "", "f(*a, **b)"},
    {"f(a, class=\"x\", b=2, if=3)", "f a", "", "f(a, b=2, **{'class': \"x\", 'if': 3})"},
    {"f(1)(2).x", "", "", "getattr_(_globals['f'](1)(2), 'x')"},
};

// Each row builds its own scopes, so names added for one row do not leak into the next. Tests
// written as Python operators, such as eq, none, in and sameas, become the operator itself. `x is
// defined` is the constant True when x is a local, a built-in or loop.
TEST(ExprGen, PythonText) {
  for (const TGenCase& c : kGenCases) {
    TScopes scopes(c.Locals, c.LoopVar);
    EXPECT_EQ(c.Python, Translate(c.Text, scopes.Top())) << "text: " << c.Text;
  }
}

// With no scope there are no locals and no loop, so every name is read through _globals and `loop`
// is an error.
TEST(ExprGen, NoScopeMeansEverythingGlobal) {
  EXPECT_EQ("(_globals['x'] + len(_globals['y']))", Translate("x + len(y)", nullptr));
  EXPECT_EQ("getattr_(_globals['attrs'], 'x')", Translate("attrs.x", nullptr));
  EXPECT_EQ(ErrorAt(1, "`loop` used outside of a for loop"), Translate("loop", nullptr));
}

// The expected values of UsesFilters and UsesTests after one translation.
struct TFlagCase {
  const char* Text;
  bool Filters;
  bool Tests;
};

// Tests that compile to a Python operator or constant, such as eq, none, defined and callable,
// leave UsesTests false. odd goes through _t and sets it.
const TFlagCase kFlagCases[] = {
    {"x", false, false},
    {"x|upper", true, false},
    {"x is odd", false, true},
    {"x is eq 1 and x is not none and x is defined and x is callable", false, false},
    {"x is not odd|default", true, true},
};

// The built-ins are written bare; a name one letter away is a global.
TEST(ExprGen, BuiltinsAreWrittenBare) {
  for (std::string_view name : PyBuiltins) {
    const std::string text(name);
    EXPECT_EQ(text, Translate(text, nullptr));
    // Appending an underscore gives a name outside the built-ins, which is read as a global.
    EXPECT_EQ("_globals['" + text + "_']", Translate(text + "_", nullptr));
  }
  EXPECT_EQ("_globals['Len']", Translate("Len", nullptr));
}

TEST(ExprGen, FilterAndTestFlags) {
  for (const TFlagCase& c : kFlagCases) {
    TExprTranslator t(kFile, c.Text, c.Text, 1, nullptr);
    t.Translate();
    EXPECT_EQ(c.Filters, t.UsesFilters) << c.Text;
    EXPECT_EQ(c.Tests, t.UsesTests) << c.Text;
  }
}

// `loop` resolves to the nearest scope with a LoopVar, passing over the ordinary level fill, and
// sets LoopUsed on that scope only. "loop is defined" is the constant True, yet it still marks the
// loop it refers to.
TEST(ExprGen, LoopMarksOnlyTheNearestLoop) {
  TScope root;
  TScope outer(&root);
  outer.LoopVar = "_l1";
  TScope inner(&outer);
  inner.LoopVar = "_l2";
  TScope fill(&inner);  // an ordinary level inside the inner loop
  EXPECT_EQ("_l2.index", Translate("loop.index", &fill));
  EXPECT_TRUE(inner.LoopUsed);
  EXPECT_FALSE(outer.LoopUsed);

  TScope other(&root);
  other.LoopVar = "_l3";
  EXPECT_EQ("True", Translate("loop is defined", &other));
  EXPECT_TRUE(other.LoopUsed);
}

// The none test takes no arguments, and its argument is left out of the output. Yet `loop` inside
// it is still resolved and marks the loop; outside a loop the same text is an error, as a row of
// kErrorCases shows.
TEST(ExprGen, DroppedTestArgumentsStillMarkTheLoop) {
  TScopes scopes("x", "_l1");
  EXPECT_EQ("(x is None)", Translate("x is none(loop)", scopes.Top()));
  EXPECT_TRUE(scopes.Loop->LoopUsed);
}

// A raw line break inside a string literal would end the Python line in the
// middle of the literal; line breaks outside literals are blanks and vanish.
const TCase kLineBreakCases[] = {
    {"\"a\nb\"", "\"a\\nb\""},
    {"'a\r\nb\r'", "'a\\r\\nb\\r'"},
    {"\"a\n\" 'b\n'", "\"a\\n\" 'b\\n'"},
    {"x|join(\"\n\")", "_f['join'](x, \"\\n\")"},
    {"x +\r\n\"y\"", "(x + \"y\")"},
    // An escaped backslash does not escape the line break after it.
    {"\"a\\\\\nb\"", "\"a\\\\\\nb\""},
    // A backslash before a line break continues the line: Python accepts it as written.
    {"\"a\\\nb\"", "\"a\\\nb\""},
    {"\"a\\\r\nb\"", "\"a\\\r\nb\""},
    {"\"a\tb\\nc\"", "\"a\tb\\nc\""},
};

TEST(ExprGen, LineBreaksInStringLiterals) {
  // Every row runs with x local, so rows differ only in how their literals are rewritten.
  TScopes scopes("x", "");
  for (const TCase& c : kLineBreakCases) EXPECT_EQ(c.Expected, Translate(c.Text, scopes.Top())) << "text: " << c.Text;
}

TEST(ExprGen, LineBreakInLiteralKeepsLaterColumns) {
  // The rewritten literal grows, but positions still count the template's bytes.
  EXPECT_EQ("error 2:6: Unexpected character `$`", Translate("\"a\nb\" + $", nullptr));
}

TEST(ExprGen, FilterCall) {
  TExprTranslator t(kFile, "", "", 1, nullptr);
  // FilterCall writes the name as a single-quoted Python string, escaping its quote. It appends
  // the argument text after the value only when that text is not empty, and it sets UsesFilters.
  EXPECT_EQ("_f['upper'](v)", t.FilterCall("upper", "v", ""));
  EXPECT_EQ("_f['it\\'s'](v, 1, b=2)", t.FilterCall("it's", "v", "1, b=2"));
  EXPECT_TRUE(t.UsesFilters);
}

// ---------------------------------------------------------------------------
// Errors of expressions

struct TErrorCase {
  const char* Text;
  int Col;
  const char* Message;
};

// Columns point at the offending token, and an expression that ends early is reported one past its
// last byte ("a +" at 4). The invalid escape sits at column 10, the backslash in the second
// literal. A test used as an operator is reported at its `is`. The repeated keyword is reported at
// the outer call's second a, column 18, because g's own a=2 belongs to a separate call.
const TErrorCase kErrorCases[] = {
    {"'abc", 1, "Unclosed string"},
    {"a ! b", 3, "Unexpected character `!`"},
    {"'ok' ~ \"a\\x4\"", 10, "Invalid escape `\\x` in string"},
    {"", 1, "Unexpected end of expression"},
    {"a +", 4, "Unexpected end of expression"},
    {"a b", 3, "Unexpected `b`"},
    {"a ; b", 3, "Unexpected `;`"},
    {"a )", 3, "Unexpected `)`"},
    {"(a", 3, "Expected `)` but the expression ended"},
    {"(a b", 4, "Expected `)` but found `b`"},
    {"[,]", 2, "Unexpected `,`"},
    {"a[]", 3, "Unexpected `]`"},
    {"a[1", 4, "Expected `]` but the expression ended"},
    {"{a}", 3, "Expected `:` but found `}`"},
    {"{a: 1 b}", 7, "Expected `}` but found `b`"},
    {"f(x for x in y)", 5, "Expected `)` but found `for`"},
    {"a not b", 7, "Expected `in` after `not`"},
    {"a.'b'", 3, "Expected an attribute name after `.`"},
    {"a.", 3, "Expected an attribute name after `.`"},
    {"a.0.1", 3, "Expected an attribute name after `.`"},
    {"x|1", 3, "Expected a filter name after `|`"},
    {"x|", 3, "Expected a filter name after `|`"},
    {"x is 1", 6, "Expected a test name after `is`"},
    {"x is not", 9, "Expected a test name after `is`"},
    {"x is defined is true", 14, "You cannot chain multiple tests with one `is`"},
    {"x is divisibleby -", 18, "Unexpected `-`"},
    {"x is divisibleby -3", 18, "Unexpected `-`"},
    {"loop.index", 1, "`loop` used outside of a for loop"},
    {"x and loop is defined", 7, "`loop` used outside of a for loop"},
    {"x is none(loop)", 11, "`loop` used outside of a for loop"},
    {"f(class=loop, b=loop)", 9, "`loop` used outside of a for loop"},
    // Argument orders Python cannot call with.
    {"f(a=1, b)", 8, "Positional argument follows keyword argument"},
    {"x|f(**a, 1 + 2)", 10, "Positional argument follows keyword argument"},
    {"f(**a, *b)", 8, "`*` argument follows `**` argument"},
    // A test written as an operator takes one plain operand.
    {"x is eq", 3, "The `eq` test takes one argument"},
    {"x is not sameas(y, z)", 3, "The `sameas` test takes one argument"},
    {"x is in(*y)", 3, "The `in` test takes one argument"},
    {"x is lt(class=1)", 3, "The `lt` test takes one argument"},
    {"f(a=1, b=g(a=2), a=3)", 18, "Keyword argument `a` repeated"},
};

TEST(ExprErrors, MessagesAndColumns) {
  for (const TErrorCase& c : kErrorCases) {
    // Each row gets a fresh scope with no names and no loop, so every `loop` is outside a for
    // loop.
    TScope scope;
    EXPECT_EQ(ErrorAt(c.Col, c.Message), Translate(c.Text, &scope)) << "text: " << c.Text;
  }
}

TEST(ExprErrors, PositionIsCountedFromTheTextInItsSource) {
  const std::string source = "<p>\n  {{ a +  }}";
  const std::string text = " a +  ";
  try {
    TExprTranslator t(kFile, source, text, 9, nullptr);
    t.Translate();
    FAIL() << "no error";
  } catch (const ECompileError& e) {
    EXPECT_EQ("/t/a.vt:2:11: Unexpected end of expression", e.Format());
  }
}

TEST(ExprErrors, LexicalErrorInFirstTokenIsRaisedByTheConstructor) {
  // The constructor reads the first token, so a text starting with a bad byte fails before
  // Translate is ever called.
  EXPECT_THROW(TExprTranslator(kFile, "?", "?", 1, nullptr), ECompileError);
}

// Nesting: at most kLimit levels, the whole expression counting as one.
// Each case builds `Open` n times, then `Atom`, then `Close` n times.
constexpr int kLimit = 190;

struct TNestCase {
  const char* Open;
  const char* Atom;
  const char* Close;
  int Col;  // where kLimit repeats fail
};

// The whole expression is the first level, so the kLimit-th "(" opens level kLimit + 1. That
// level's first token, a, sits at column kLimit + 1. "f(" is two bytes, which puts that token at 2
// * kLimit + 1, and "a if b else " is twelve bytes. A prefix is refused at itself: the kLimit-th
// "not " starts at 4 * (kLimit - 1) + 1, that is 4 * kLimit - 3.
const TNestCase kNestCases[] = {
    // Brackets and `else`: the level past the limit is refused at its first token.
    {"(", "a", ")", kLimit + 1},
    {"[", "a", "]", kLimit + 1},
    {"f(", "a", ")", 2 * kLimit + 1},
    {"x[", "0", "]", 2 * kLimit + 1},
    {"a if b else ", "a", "", 12 * kLimit + 1},
    // Prefixes: the one that would open the level past the limit.
    {"-", "a", "", kLimit},
    {"not ", "a", "", 4 * kLimit - 3},
};

// Open n times, then the atom, then Close n times. Prefixes have an empty Close.
std::string Nest(const TNestCase& c, int n) {
  return StrRepeat(c.Open, n) + c.Atom + StrRepeat(c.Close, n);
}

// kLimit - 1 repeats fit. kLimit repeats and a hundred thousand repeats fail at the same column,
// so the refusal comes at the first level past the limit, whatever follows it.
TEST(ExprErrors, NestingLimit) {
  for (const TNestCase& c : kNestCases) {
    EXPECT_FALSE(IsError(Translate(Nest(c, kLimit - 1), nullptr))) << "kLimit - 1 x " << c.Open;
    EXPECT_EQ(ErrorAt(c.Col, "Expression is nested too deeply"), Translate(Nest(c, kLimit), nullptr))
        << "kLimit x " << c.Open;
    EXPECT_EQ(ErrorAt(c.Col, "Expression is nested too deeply"), Translate(Nest(c, 100000), nullptr))
        << "100000 x " << c.Open;
  }
}

// Left-grouping chains build deep trees without deep parsing: kLimit - 1
// links are fine, the next is refused at the token its node is tied to (the
// operator, a filter's name, a test's `is`).
struct TChainCase {
  const char* First;
  const char* Link;  // repeated; the operator is its first byte(s)
  int Col;
};

// The column is that of the kLimit-th link's operator. With "+a" it is 1 + 2 * (kLimit - 1) + 1,
// that is 2 * kLimit, and "**a" gives 3 * kLimit - 1. For "|f" the filter name after the pipe is
// one byte further, at 2 * kLimit + 1. " is odd()" and " if b" start with a blank, so `is` is at 9
// * (kLimit - 1) + 3 = 9 * kLimit - 6, and `if` is at 5 * kLimit - 2.
const TChainCase kChainCases[] = {
    {"a", "+a", 2 * kLimit},
    {"a", "**a", 3 * kLimit - 1},
    {"a", ".b", 2 * kLimit},
    {"a", "()", 2 * kLimit},
    {"a", "[0]", 3 * kLimit - 1},
    {"a", "|f", 2 * kLimit + 1},
    {"a", " is odd()", 9 * kLimit - 6},
    {"a", " if b", 5 * kLimit - 2},
};

TEST(ExprErrors, DeepChains) {
  for (const TChainCase& c : kChainCases) {
    const std::string ok = c.First + StrRepeat(c.Link, kLimit - 1);
    EXPECT_FALSE(IsError(Translate(ok, nullptr))) << "kLimit - 1 x " << c.Link;
    // The failing text is the passing one with one more link.
    EXPECT_EQ(ErrorAt(c.Col, "Expression is nested too deeply"), Translate(ok + c.Link, nullptr))
        << "kLimit x " << c.Link;
    EXPECT_EQ(ErrorAt(c.Col, "Expression is nested too deeply"),
              Translate(c.First + StrRepeat(c.Link, 100000), nullptr))
        << "100000 x " << c.Link;
  }
}

// Forms written with two brackets per level count twice: a negated test,
// inside (not ...), and a keyword that is a Python keyword, passed in **{...}.
TEST(ExprErrors, FormsWithTwoBracketsCountTwice) {
  // most is 94 when kLimit is 190. Each " is not t()" is eleven bytes and counts two levels, and
  // the `is` of link most + 1 sits at 1 + 11 * most + 2, the expected column. A nest of most + 1
  // calls with class= fails at column 2, the first call's bracket.
  const int most = kLimit / 2 - 1;
  const auto negatedTests = [](int n) { return "a" + StrRepeat(" is not t()", n); };
  const auto keywordDicts = [](int n) { return StrRepeat("f(class=", n) + "1" + StrRepeat(")", n); };
  EXPECT_FALSE(IsError(Translate(negatedTests(most), nullptr)));
  EXPECT_EQ(ErrorAt(3 + 11 * most, "Expression is nested too deeply"), Translate(negatedTests(most + 1), nullptr));
  EXPECT_FALSE(IsError(Translate(keywordDicts(most), nullptr)));
  EXPECT_EQ(ErrorAt(2, "Expression is nested too deeply"), Translate(keywordDicts(most + 1), nullptr));
}

TEST(ExprErrors, WideButShallowIsFine) {
  // Fifty thousand list items, each one concatenation deep, show that width never counts toward
  // the limit. Only the start of the output is checked.
  const std::string text = "[" + StrRepeat("a ~ 1, ", 50000) + "]";
  const std::string python = Translate(text, nullptr);
  EXPECT_EQ(0u, python.find("[concat(_globals['a'], 1), "));
}

// ---------------------------------------------------------------------------
// Statement heads

std::string ForDump(const std::string& head, TScope* scope) {
  // Joins the head's parts with " | ": the target, the bound names separated by commas, the
  // iterable, the condition or -, and recursive or -.
  return Attempt(head, scope, [scope](TExprTranslator& t) {
    TForHead h = t.TranslateFor(scope);
    std::string names;
    for (const std::string& n : h.Names) names += (names.empty() ? "" : ",") + n;
    return h.Target + " | " + names + " | " + h.Iter + " | " + (h.Cond.empty() ? "-" : h.Cond) + " | " +
           (h.Recursive ? "recursive" : "-");
  });
}

// A single target, with or without a trailing comma or brackets, stays a plain name; two or more
// become a tuple. The iterable is read before the targets exist, so the x in "x in x.children" is
// global, while the condition sees the targets as locals. `or` binds into the iterable, and the
// condition starts at if. `loop` may be a target; Python keywords may not, and a nested tuple is
// refused at its bracket.
const TCase kForCases[] = {
    {"x in items", "x | x | items | - | -"},
    {"x, in items", "x | x | items | - | -"},
    {"(x,) in items", "x | x | items | - | -"},
    {"k, v in d", "(k, v) | k,v | _globals['d'] | - | -"},
    {"(k, v) in d", "(k, v) | k,v | _globals['d'] | - | -"},
    {"k, v, in d", "(k, v) | k,v | _globals['d'] | - | -"},
    {"k, v in d.items() if v > 0 recursive",
     "(k, v) | k,v | getattr_(_globals['d'], 'items')() | (v > 0) | recursive"},
    {"x in items recursive", "x | x | items | - | recursive"},
    {"x in x.children if x.visible", "x | x | getattr_(_globals['x'], 'children') | getattr_(x, 'visible') | -"},
    {"x in (a if b else c)", "x | x | (_globals['a'] if _globals['b'] else _globals['c']) | - | -"},
    {"x in a or b if x is odd and items", "x | x | (_globals['a'] or _globals['b']) | (_t['odd'](x) and items) | -"},
    {"loop in items", "loop | loop | items | - | -"},
    // No Python keyword can be assigned to.
    {"class in items", "error 1:1: `class` cannot be a variable name"},
    {"(k, None) in d", "error 1:5: `None` cannot be a variable name"},
    {"in items", "error 1:1: `in` cannot be a variable name"},
    {"x, is in items", "error 1:4: `is` cannot be a variable name"},
    {"x items", "error 1:3: Expected `in`"},
    {"x", "error 1:2: Expected `in`"},
    {"(a, b in items", "error 1:7: Expected `)` but found `in`"},
    {"a, (b, c) in x", "error 1:4: Expected a variable name"},
    {"1 in x", "error 1:1: Expected a variable name"},
    {"x in a if b else c", "error 1:13: Unexpected `else` in for statement"},
    {"x in items recursive if x", "error 1:22: Unexpected `if` in for statement"},
    {"x in items if loop.first", "error 1:15: `loop` used outside of a for loop"},
    {"x in loop", "error 1:6: `loop` used outside of a for loop"},
};

TEST(ExprStatements, For) {
  for (const TCase& c : kForCases) {
    TScope scope;
    // items is local in each row's own scope, so it is written bare in the iterable.
    scope.Add("items");
    EXPECT_EQ(c.Expected, ForDump(c.Text, &scope)) << "head: " << c.Text;
    EXPECT_FALSE(scope.IsLocal("x"));  // the targets are the caller's to add
  }
}

TEST(ExprStatements, ForConditionScopeIsTemporary) {
  TScope root;
  TScope outer(&root);
  outer.LoopVar = "_l1";
  // `loop` in the condition is the enclosing loop; the targets are visible.
  EXPECT_EQ("x | x | _globals['items'] | (_l1.first and x) | -", ForDump("x in items if loop.first and x", &outer));
  EXPECT_TRUE(outer.LoopUsed);

  // After a failure in the condition the translator's scope is the one it was given.
  TExprTranslator t(kFile, "x in items if loop", "x in items if loop", 1, &root);
  // The condition reads `loop`, but root has no loop, so the head fails after the targets were
  // made visible for the condition.
  EXPECT_THROW(t.TranslateFor(&root), ECompileError);
  EXPECT_EQ(&root, t.Scope);
  // x was visible only while the condition was being translated.
  EXPECT_FALSE(root.IsLocal("x"));
}

std::string SetDump(const std::string& head, TScope* scope) {
  return Attempt(head, scope, [](TExprTranslator& t) {
    TSetHead h = t.TranslateSet();
    // Formats the result as the name and the translated value, joined by " = ".
    return h.Name + " = " + h.Value;
  });
}

// The value is translated before the name is bound, so in "n = n + 1" the n on the right is still
// the global. Python keywords, in and __debug__ are refused as names at column 1. A target with a
// comma, dot or bracket is refused at its second token.
const TCase kSetCases[] = {
    {"x = 1", "x = 1"},
    {"n = n + 1", "n = (_globals['n'] + 1)"},
    {"items = items|sort", "items = _f['sort'](items)"},
    {"loop=loop", "error 1:6: `loop` used outside of a for loop"},
    {"class = 1", "error 1:1: `class` cannot be a variable name"},
    {"in = 1", "error 1:1: `in` cannot be a variable name"},
    {"__debug__ = 1", "error 1:1: `__debug__` cannot be a variable name"},
    {"x", "error 1:2: Expected `=` but the expression ended"},
    {"x == 1", "error 1:3: Expected `=` but found `==`"},
    {"a, b = 1, 2", "error 1:2: vantle only supports `{% set name = value %}`"},
    {"a.b = 1", "error 1:2: vantle only supports `{% set name = value %}`"},
    {"a[0] = 1", "error 1:2: vantle only supports `{% set name = value %}`"},
    {"1 = 2", "error 1:1: Expected a variable name after `set`"},
    {"", "error 1:1: Expected a variable name after `set`"},
    {"x = 1 2", "error 1:7: Unexpected `2` in set statement"},
    {"x = 1, 2", "error 1:6: Unexpected `,` in set statement"},
};

TEST(ExprStatements, Set) {
  for (const TCase& c : kSetCases) {
    TScope scope;
    scope.Add("items");
    EXPECT_EQ(c.Expected, SetDump(c.Text, &scope)) << "head: " << c.Text;
  }
}

// The block's text, given here as "".join(_b1), is the value of the first filter, and each later
// filter wraps the one before it. Parentheses are optional even when empty, dotted names are kept
// whole, and arguments are translated like any other expression.
const TCase kFilterCases[] = {
    {"trim|replace('a', 'b')", "_f['replace'](_f['trim'](\"\".join(_b1)), 'a', 'b')"},
    {"default", "_f['default'](\"\".join(_b1))"},
    {"ns.wrap(width=w)|upper()", "_f['upper'](_f['ns.wrap'](\"\".join(_b1), width=_globals['w']))"},
    {"upper|", "error 1:7: Expected a filter name"},
    {"", "error 1:1: Expected a filter name"},
    {"1", "error 1:1: Expected a filter name"},
    {"upper lower", "error 1:7: Unexpected `lower` in filter statement"},
    {"upper(", "error 1:7: Unexpected end of expression"},
};

TEST(ExprStatements, FilterChain) {
  for (const TCase& c : kFilterCases) {
    bool usesFilters = false;
    EXPECT_EQ(c.Expected, Attempt(c.Text, nullptr, [&](TExprTranslator& t) {
                // UsesFilters is read inside the lambda while the translator still exists. It is
                // checked only for rows that succeed.
                std::string r = t.TranslateFilterChain("\"\".join(_b1)");
                usesFilters = t.UsesFilters;
                return r;
              })) << "head: " << c.Text;
    if (!IsError(c.Expected)) {
      EXPECT_TRUE(usesFilters) << c.Text;
    }
  }
}

// The calls of a chain nest: the first filter is as deep as the chain is
// long, and its arguments deeper still.
TEST(ExprStatements, FilterChainNestingLimit) {
  const auto chain = [](int n, const std::string& firstArgs) {
    // Builds n filters: "f" followed by n - 1 links of "|f". The first filter's arguments
    // "([[0]])" add three levels below it, so kLimit - 3 filters reach the limit exactly and one
    // more fails. The failure is at column 1, the first filter's name.
    return Attempt("f" + firstArgs + StrRepeat("|f", n - 1), nullptr,
                   [](TExprTranslator& t) { return t.TranslateFilterChain("v"); });
  };
  EXPECT_FALSE(IsError(chain(kLimit, "")));
  EXPECT_EQ("error 1:1: Expression is nested too deeply", chain(kLimit + 1, ""));
  EXPECT_FALSE(IsError(chain(kLimit - 3, "([[0]])")));
  EXPECT_EQ("error 1:1: Expression is nested too deeply", chain(kLimit - 2, "([[0]])"));
}

// The caller text C is put first among the arguments of the last call, or it becomes the only
// argument when the head has no call, so items[0] gains a call. In f(1)(2) only the last call gets
// C. A filter or operator after the callee is refused at that token.
const TCase kCallCases[] = {
    {"dialog", "_globals['dialog'](C)"},
    {"dialog('Title', size=2)", "_globals['dialog'](C, 'Title', size=2)"},
    {"ui.panel()", "getattr_(_globals['ui'], 'panel')(C)"},
    {"f(1)(2)", "_globals['f'](1)(C, 2)"},
    {"f(class=1)", "_globals['f'](C, **{'class': 1})"},
    {"items[0]", "getitem(items, 0)(C)"},
    {"", "error 1:1: `{% call %}` needs something to call"},
    {"  ", "error 1:3: `{% call %}` needs something to call"},
    {"f|x", "error 1:2: Unexpected `|` in call statement; expected `name` or `name(args)`"},
    {"f + 1", "error 1:3: Unexpected `+` in call statement; expected `name` or `name(args)`"},
    {"-f", "error 1:1: Unexpected `-`"},
};

TEST(ExprStatements, CallBlock) {
  for (const TCase& c : kCallCases) {
    TScope scope;
    scope.Add("items");
    EXPECT_EQ(c.Expected, Attempt(c.Text, &scope, [](TExprTranslator& t) { return t.TranslateCallBlock("C"); }))
        << "head: " << c.Text;
  }
}

// The memo keeps a bounded number of texts per kind and finds each of them
// again, however their hashes fall, at the address it first handed out; a
// text kept again replaces its entry.
TEST(ExprMemo, KeepsUpToItsBoundAndFindsEveryKeptText) {
  TExprMemo memo;
  TScope scope;
  const auto kept = [](int i) { return "x.f" + std::to_string(i); };
  const auto translation = [](std::string python) {
    TTranslation t;
    t.Python = std::move(python);
    return t;
  };
  // Keep returns a reference to the stored translation. The first one's address is saved to check
  // that it never moves.
  const TTranslation* const first = &memo.Keep(mkExpr, kept(0), translation("p0"));
  int count = 1;
  // Accepts tells whether a new text of this kind would be kept, and filling stops when it says
  // no.
  while (memo.Accepts(mkExpr, kept(count))) {
    const std::string python = "p" + std::to_string(count);
    EXPECT_EQ(python, memo.Keep(mkExpr, kept(count), translation(python)).Python);
    ++count;
  }
  EXPECT_EQ(4096, count);
  // Full: a new text is handed back, not kept; every kept one is still found.
  EXPECT_EQ("extra", memo.Keep(mkExpr, "extra", translation("extra")).Python);
  EXPECT_EQ(nullptr, memo.Find(mkExpr, "extra", scope).Known);
  for (int i = 0; i < count; ++i) {
    // Find also takes the scope. Known is null when the text is not kept.
    const TServed served = memo.Find(mkExpr, kept(i), scope);
    ASSERT_NE(nullptr, served.Known) << i;
    EXPECT_EQ("p" + std::to_string(i), served.Known->Python);
  }
  EXPECT_EQ(first, memo.Find(mkExpr, kept(0), scope).Known);
  // Kinds are apart; a kept text replaces its entry even when full.
  EXPECT_EQ(nullptr, memo.Find(mkSet, kept(0), scope).Known);
  memo.Keep(mkExpr, kept(7), translation("again"));
  EXPECT_EQ("again", memo.Find(mkExpr, kept(7), scope).Known->Python);
  // Keeping kept(0) again returns the same address it got the first time.
  EXPECT_EQ(first, &memo.Keep(mkExpr, kept(0), translation("p0 again")));
  // Long texts are never kept.
  const std::string longText(300, 'y');
  // A 300-byte text is refused even though mkSet holds nothing yet.
  EXPECT_FALSE(memo.Accepts(mkSet, longText));
  memo.Keep(mkSet, longText, translation("long"));
  EXPECT_EQ(nullptr, memo.Find(mkSet, longText, scope).Known);
}

}  // namespace
}  // namespace vantle
