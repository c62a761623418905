/*
 * Checks how a template's `{# def ... #}` line becomes arguments. Each case builds a template
 * whose first line is the declaration, parses it with ParseDocument, and either dumps what
 * ParseDefArgs returns or captures the formatted ECompileError. Other tests call the smaller
 * pieces on their own: ParseArg, PythonDefault, SkipPyString, CollectBoundNames and the case-blind
 * TBoundNames set. Expected errors give file, line and column, so a case fails when a position
 * drifts as well as when the message changes.
 */
#include "parser/defs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "parser/parser.h"
#include "util/errors.h"

namespace vantle {
namespace {

// Every expected error line begins with this path, so changing it means changing every expectation
// below.
const char* const kFile = "/t/a.vt";

// One line per argument: name[: annotation][ = default].
std::string DumpArgs(const TArgArray& args) {
  std::string out;
  for (const TArg& arg : args) {
    out += arg.Name;
    if (!arg.Annotation.empty()) out += ": " + arg.Annotation;
    // HasDefault, not whether Default is empty, decides whether " = " is printed, so an empty
    // default with HasDefault set would still show "name = ".
    if (arg.HasDefault) out += " = " + arg.Default;
    out += '\n';
  }
  return out;
}

// The arguments of a template whose first line is {# def <defText> #}
// (so the def text starts at column 8).
std::string ArgsOf(const std::string& defText) {
  // "{# def " is seven bytes, so the def text starts at column 8: in "a, 1b" the bad name sits
  // three bytes in and is reported at column 11. The trailing "\nbody" gives the template content
  // after the declaration.
  const auto doc = ParseDocument(kFile, "{# def " + defText + " #}\nbody");
  return DumpArgs(ParseDefArgs(*doc));
}

// The arguments are thrown away; only the error line, or "no error" when parsing succeeds, is
// returned.
std::string ErrorOf(const std::string& defText) {
  try {
    ArgsOf(defText);
  } catch (const ECompileError& error) {
    return error.Format();
  }
  return "no error";
}

struct TCase {
  const char* Input;
  const char* Expected;
};

TEST(DefsTest, NoDeclarationGivesNoArguments) {
  // A def that follows non-blank text is lexed as a plain comment and declares nothing, and an
  // empty TDocument gives no arguments either.
  EXPECT_TRUE(ParseDefArgs(*ParseDocument(kFile, "x {# def a #}")).empty());
  EXPECT_TRUE(ParseDefArgs(TDocument()).empty());
}

TEST(DefsTest, Arguments) {
  // Outside string literals, lower-case true/none/false become True/None/False, and the `*`, `/`
  // and `**` markers disappear from the list, leaving only the names.
  const TCase cases[] = {
      {"a, b=1, c: str = \"x\", d={\"k\": [1, 2]}", "a\nb = 1\nc: str = \"x\"\nd = {\"k\": [1, 2]}\n"},
      {"a,", "a\n"},
      {", ,", ""},
      {"a = true, b=none, c=False", "a = True\nb = None\nc = False\n"},
      {"a, *, b", "a\nb\n"},
      {"*args, **kw", "args\nkw\n"},
      {"a, /, b, * c", "a\nb\nc\n"},
      {"x: dict[str, int] = {}, y: int", "x: dict[str, int] = {}\ny: int\n"},
      {"x: Literal[\"a=b\"] = \"a\"", "x: Literal[\"a=b\"] = \"a\"\n"},
      {"x\t:\tint\t=\t2", "x: int = 2\n"},
      {"items=[], label=\"x, y\", t=(1, 2)", "items = []\nlabel = \"x, y\"\nt = (1, 2)\n"},
      {"s=r\"\\d\", u=\"it\\\"s\", t='''a'b'''", "s = r\"\\d\"\nu = \"it\\\"s\"\nt = '''a'b'''\n"},
      {"f=lambda x: x + 1", "f = lambda x: x + 1\n"},
      {"v=[X for x in [1]]", "v = [X for x in [1]]\n"},
      {"n=1e-5, h=0x1F, m=1_000, j=2j", "n = 1e-5\nh = 0x1F\nm = 1_000\nj = 2j\n"},
      {"a=-1, b=len(\"ab\"), c=[i * 2 for i in [1, 2]]", "a = -1\nb = len(\"ab\")\nc = [i * 2 for i in [1, 2]]\n"},
      // A `#` line comment was blanked by the lexer.
      {"a, # first\n  b", "a\nb\n"},
      // Line breaks inside string literals are escaped: the signature is one line.
      {"a=\"x\ny\", b: Literal[\"p\r\nq\"] = 1", "a = \"x\\ny\"\nb: Literal[\"p\\r\\nq\"] = 1\n"},
      // Escapes would change a raw literal's value: one holding a line break
      // becomes the plain literal of that value.
      {"s=r'''a\\d\nb''', t=Rb\"c\\\n\", u: Literal[r\"x\ry\"] = rb\"\\d\"",
       "s = 'a\\\\d\\nb'\nt = b'c\\\\\\n'\nu: Literal['x\\ry'] = rb\"\\d\"\n"},
      {"s=fr\"a\nb\", t=_r\"a\nb\"", "s = fr\"a\\nb\"\nt = _r\"a\\nb\"\n"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Expected, ArgsOf(c.Input)) << c.Input;
}

TEST(DefsTest, Errors) {
  // Columns point at the offending byte. For "a, b=zz" the text starts at column 8 and "zz" is
  // five bytes in, so the error is at column 13.
  const TCase cases[] = {
      {"1a", "/t/a.vt:1:8: Invalid argument name in `{# def #}`"},
      {"a, 1b", "/t/a.vt:1:11: Invalid argument name in `{# def #}`"},
      {"a, * 1", "/t/a.vt:1:13: Invalid argument name in `{# def #}`"},
      {"a,\n  -b", "/t/a.vt:2:3: Invalid argument name in `{# def #}`"},
      {"a b", "/t/a.vt:1:10: Unexpected `b` in `{# def #}`"},
      {"a, b)", "/t/a.vt:1:12: Unexpected `)` in `{# def #}`"},
      {"a=", "/t/a.vt:1:10: Missing default value"},
      {"a, b =  ", "/t/a.vt:1:14: Missing default value"},
      {"a, b=zz", "/t/a.vt:1:13: Use of zz not allowed in the default value"},
      {"a=TRUE", "/t/a.vt:1:10: Use of TRUE not allowed in the default value"},
      {"f=[v for v in w]", "/t/a.vt:1:22: Use of w not allowed in the default value"},
      {"d=dict(a=1)", "/t/a.vt:1:10: Use of dict not allowed in the default value"},
      {"r=range(3)", "/t/a.vt:1:10: Use of range not allowed in the default value"},
      {"u=\"a\".upper()", "/t/a.vt:1:14: Use of upper not allowed in the default value"},
      // Unbalanced closers make the depth negative: no later comma splits.
      {"a=1), b=2", "/t/a.vt:1:14: Use of b not allowed in the default value"},
      // Splitting knows no triple quotes: an odd quote inside one hides the commas after it.
      {"t='''a'b''', u=1", "/t/a.vt:1:21: Use of u not allowed in the default value"},
      // Names the render function's signature cannot take.
      {"a, b, *a", "/t/a.vt:1:15: Duplicate argument `a` in `{# def #}`"},
      {"a,\n  a=zz", "/t/a.vt:2:3: Duplicate argument `a` in `{# def #}`"},
      {"a, class", "/t/a.vt:1:11: `class` cannot be an argument name"},
      {"None=1", "/t/a.vt:1:8: `None` cannot be an argument name"},
      {"**_extra", "/t/a.vt:1:10: `_extra` cannot be an argument name"},
      {"x, _globals=1, _fills", "/t/a.vt:1:11: `_globals` cannot be an argument name"},
      {"s=\"abc", "/t/a.vt:1:10: Unclosed string"},
      // Brackets must pair within each annotation and default, or the
      // signature would end early (and what follows run as code) or stay open.
      {"a: int): pass\nprint(1)\ndef _z(*, b", "/t/a.vt:1:14: Unmatched `)` in `{# def #}`"},
      {"a: ) = 1", "/t/a.vt:1:11: Unmatched `)` in `{# def #}`"},
      {"a: list[int)", "/t/a.vt:1:19: Unmatched `)` in `{# def #}`"},
      {"a=[(1, 2]", "/t/a.vt:1:16: Unmatched `]` in `{# def #}`"},
      {"a={", "/t/a.vt:1:10: Unclosed `{` in `{# def #}`"},
      {"a: dict[str, \"]\"", "/t/a.vt:1:15: Unclosed `[` in `{# def #}`"},
      {"a: \"x", "/t/a.vt:1:11: Unclosed string"},
      // Outside literals only ASCII: Python folds the full-width letters to eval.
      {"a=\"\xC3\xA9\", b=\xEF\xBD\x85\xEF\xBD\x96\xEF\xBD\x81\xEF\xBD\x8C(\"1\")",
       "/t/a.vt:1:18: Unexpected `\xEF\xBD\x85\xEF\xBD\x96\xEF\xBD\x81\xEF\xBD\x8C` in `{# def #}`"},
      {"a: list[\xE2\x80\xA8int]", "/t/a.vt:1:16: Unexpected `\xE2\x80\xA8` in `{# def #}`"},
      // What the split at commas took in (it knows no triple quotes).
      {"a='''it's''', *", "/t/a.vt:1:20: Unexpected `,` in `{# def #}`"},
      {"a: Literal['''x'y'''] = 1, /", "/t/a.vt:1:33: Unexpected `,` in `{# def #}`"},
      // Escapes Python cannot read, by the literal's prefix.
      {"a=r\"\\N\", b=b'\\N', c=u\"\\N\"", "/t/a.vt:1:30: Invalid escape `\\N` in string"},
      {"a: Literal[b\"\\x1\"] = 1", "/t/a.vt:1:21: Invalid escape `\\x` in string"},
      {"a,\n b = 1 + '''x", "/t/a.vt:2:10: Unclosed string"},
      {"a='''x\\'''", "/t/a.vt:1:10: Unclosed string"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Expected, ErrorOf(c.Input)) << c.Input;
}

// Names are compared one by one while few, then through a hash set.
TEST(DefsTest, ARepeatedNameIsFoundAmongMany) {
  // The text ends with ", ", so appending one more name makes it the forty-first, a repeat of an
  // earlier name.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "a" + std::to_string(i) + ", ";
  EXPECT_EQ("no error", ErrorOf(text));
  // These indices fall both early and late among the forty names, so the repeat is found whether
  // the comparison is done one by one or through the hash set.
  for (const int repeated : {3, 15, 16, 39}) {
    const std::string line = ErrorOf(text + "a" + std::to_string(repeated));
    EXPECT_NE(std::string::npos, line.find("Duplicate argument `a" + std::to_string(repeated) + "`")) << line;
  }
}

TEST(DefsTest, BracketsNestedTooDeeplyForPython) {
  // 190 nested brackets are accepted. In the second case the first "(" is at column 11 (8 plus "a:
  // "), so the 191st is at column 201, and that is where the error is reported.
  EXPECT_EQ("no error", ErrorOf("a=" + std::string(190, '[') + std::string(190, ']')));
  EXPECT_EQ("/t/a.vt:1:201: Expression is nested too deeply",
            ErrorOf("a: " + std::string(191, '(') + "int" + std::string(191, ')')));
}

TEST(DefsTest, ParseArgDeclaresNothingForSeparators) {
  const TDocument doc;
  for (const char* piece : {"*", "/", "* /", "**"}) {
    // The fields start out filled in; only the false return is checked for pieces made of
    // separators alone.
    TArg arg{"stale", "int", "1", true};
    EXPECT_FALSE(ParseArg(doc, piece, 0, arg)) << piece;
  }
  TArg arg;
  // For "**kw: dict" the stars are dropped from the name and the annotation is kept.
  EXPECT_TRUE(ParseArg(doc, "**kw: dict", 0, arg));
  EXPECT_EQ("kw: dict\n", DumpArgs({arg}));
}

TEST(DefsTest, PythonDefault) {
  const TCase cases[] = {
      {"  true ", "True"},
      {"[none, false, True]", "[None, False, True]"},
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"1e-5 + 0x1F + 1_000 + 2j + 1E+3 + .5", "1e-5 + 0x1F + 1_000 + 2j + 1E+3 + .5"},
      {"b'x' + rb\"y\" + f'z'", "b'x' + rb\"y\" + f'z'"},
      {"'''a\"b'''", "'''a\"b'''"},
      {"'true' + \"none\"", "'true' + \"none\""},
      {"max(1, 2) + min(1) + pow(2, 3) + sum([1]) + len('')", "max(1, 2) + min(1) + pow(2, 3) + sum([1]) + len('')"},
      {"not 1 and 2 or 3 is None in [] if 1 else 2", "not 1 and 2 or 3 is None in [] if 1 else 2"},
      {"lambda v: v", "lambda v: v"},
      {"'\xC3\xA9'", "'\xC3\xA9'"},
  };
  // Lower-case true/none/false are rewritten only outside string literals. Numbers, prefixed
  // strings, the listed builtins, keywords, lambdas and non-ASCII bytes inside strings all pass
  // through unchanged.
  for (const TCase& c : cases) EXPECT_EQ(c.Expected, PythonDefault(kFile, "", c.Input, 1)) << c.Input;
}

TEST(DefsTest, SkipPyString) {
  struct TSkipCase {
    const char* Text;
    size_t K;
    size_t Expected;
  };
  // The result is the index just past the literal's closing quote, or 0 when it never closes.
  // Starting at 1 in x"y"z gives 4, and '''abc'' gives 0 because the triple quote is never
  // completed.
  const TSkipCase cases[] = {
      {"'abc'", 0, 5},       {"'a\\'b'", 0, 6},        {"'abc", 0, 0},        {"''", 0, 2},
      {"x\"y\"z", 1, 4},     {"'''a'b'''x", 0, 9},    {"'''abc''", 0, 0},    {"\"\"\"\"\"\"", 0, 6},
      {"'a\\", 0, 0},
      // A backslash escapes in a triple-quoted literal too.
      {"'''a\\'''", 0, 0},     {"'''a\\''''", 0, 9},  {"'''a\\\\'''", 0, 9},
  };
  for (const TSkipCase& c : cases) EXPECT_EQ(c.Expected, SkipPyString(c.Text, c.K)) << c.Text;
}

TEST(DefsTest, CollectBoundNames) {
  // Names bound by comprehension targets and lambda parameters are collected, including those of
  // nested lambdas and lambda defaults. Words inside string literals, and names that are only
  // read, are left out.
  const TCase cases[] = {
      {"[v for v in w]", "v"},
      {"lambda x, y: x + z", "x y"},
      {"lambda: 1", ""},
      {"[a for a, b in c]", "a b"},
      {"'for x in y' + z", ""},
      {"[x for x in 'abc", "x"},
      {"lambda a=1: a", "a"},
      {"{k: v for k, v in d}", "k v"},
      {"lambda x: lambda y: y", "x y"},
  };
  for (const TCase& c : cases) {
    TBoundNames names;
    CollectBoundNames(c.Input, names);
    // The names are sorted before joining, so the expectation does not depend on the set's
    // iteration order.
    std::vector<std::string> sorted(names.begin(), names.end());
    std::sort(sorted.begin(), sorted.end());
    std::string joined;
    for (const std::string& name : sorted) joined += (joined.empty() ? "" : " ") + name;
    EXPECT_EQ(c.Expected, joined) << c.Input;
  }
}

TEST(DefsTest, BoundNamesIgnoreAsciiCase) {
  // Lookup ignores ASCII case whether the key is given as a C string or a string_view, and a
  // different name is still not found.
  TBoundNames names;
  names.emplace("item_1");
  EXPECT_TRUE(names.contains("ITEM_1"));
  EXPECT_TRUE(names.contains(std::string_view("Item_1")));
  EXPECT_FALSE(names.contains("item_2"));
}

}  // namespace
}  // namespace vantle
