#include "gen/gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "compiler/component.h"
#include "parser/defs.h"
#include "parser/parser.h"
#include "util/errors.h"

namespace vantle {
namespace {

const char kPath[] = "/t/page.vt";
// Arguments of the component under test, so that fragments can use them as locals.
const char kArgs[] = "{# def name, items, tree, n #}";

// A component built from template text the way the loader builds it.
std::unique_ptr<TComponent> MakeComponent(const std::string& funcName, const std::string& source) {
  auto component = std::make_unique<TComponent>();
  component->Path = kPath;
  component->FuncName = funcName;
  component->Doc = ParseDocument(kPath, source);
  component->Args = ParseDefArgs(*component->Doc);
  component->UsesAttrs = FindSourceFacts(source).HasAttrsWord;
  return component;
}

// A component whose tree a test builds by hand over `source`, for trees the
// parser never makes.
std::unique_ptr<TComponent> HandBuilt(const std::string& source) {
  auto component = std::make_unique<TComponent>();
  component->FuncName = "_c_page";
  component->Doc = std::make_unique<TDocument>();
  component->Doc->FileName = kPath;
  component->Doc->Source = source;
  return component;
}

// A text node whose text `doc` keeps.
std::unique_ptr<TNode> TextNode(TDocument& doc, const std::string& text) {
  auto node = std::make_unique<TNode>(nkText, 1);
  node->Text = doc.Keep(text);
  return node;
}

// `text` without the four blanks of one indent level at the start of each line.
std::string Dedent(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    out += line.compare(0, 4, "    ") == 0 ? line.substr(4) : line;
    start = end;
  }
  return out;
}

struct TCase {
  const char* Template;
  const char* Expected;
};

class GenTest : public ::testing::Test {
 protected:
  GenTest() {
    Card = std::make_unique<TComponent>();
    Card->FuncName = "_c_card";
  }

  std::unique_ptr<TComponent> Build(const std::string& funcName, const std::string& source) {
    auto component = MakeComponent(funcName, source);
    component->Deps.push_back({"Card", Card.get()});
    return component;
  }

  // The whole render function of `source`, drawing ids from Counter.
  std::string Function(const std::string& source, const std::string& funcName = "_c_page") {
    auto component = Build(funcName, source);
    TFuncGen gen(*component, &Counter);
    return gen.Generate();
  }

  // The statements that `fragment` adds between the output list and the
  // return line, at indent level 0. Counter starts at 0.
  std::string Body(const std::string& fragment) {
    Counter = 0;
    const std::string text = Function(kArgs + fragment);
    const std::string open = "    _a = _b.append\n";
    const std::string close = "    return \"\".join(_b).lstrip()\n";
    const size_t from = text.find(open);
    if (from == std::string::npos || text.size() < close.size() ||
        text.compare(text.size() - close.size(), close.size(), close) != 0)
      return "malformed function:\n" + text;
    return Dedent(text.substr(from + open.size(), text.size() - close.size() - from - open.size()));
  }

  // The one-line report of the error that generating `source` raises.
  std::string Error(const std::string& source) {
    try {
      Function(source);
    } catch (const ECompileError& e) {
      return e.Format();
    }
    return "no error";
  }

  // Checks Body of every case's template.
  void ExpectBodies(const std::vector<TCase>& cases) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Template);
      EXPECT_EQ(c.Expected, Body(c.Template));
    }
  }

  int Counter = 0;
  std::unique_ptr<TComponent> Card;
};

// ---- Render function: signature, prologue, epilogue ----------------------

// The lines every render function starts with after its `def` line.
const std::string kFixedPrologue =
    "    if _globals is None:\n"
    "        _globals = {}\n"
    "    if _fills is None:\n"
    "        _fills = {}\n";

TEST_F(GenTest, WorkedExampleFunction) {
  EXPECT_EQ(
      "def _c_card(*, title, count=0, content=\"\", _globals=None, _fills=None, **_extra):\n" +
      kFixedPrologue +
      "    _b = []\n"
      "    _a = _b.append\n"
      "    _a(f'<h1>{(title)!s}</h1>')\n"
      "    return \"\".join(_b).lstrip()\n",
      Function("{# def title, count=0 #}<h1>{{ title }}</h1>", "_c_card"));
}

TEST_F(GenTest, EmptyTemplateIsPrologueAndReturn) {
  EXPECT_EQ(
      "def _c_page(*, content=\"\", _globals=None, _fills=None, **_extra):\n" +
      kFixedPrologue +
      "    _b = []\n"
      "    _a = _b.append\n"
      "    return \"\".join(_b).lstrip()\n",
      Function(""));
}

TEST_F(GenTest, SignatureLines) {
  const std::vector<TCase> cases = {
      {"", "def _c_page(*, content=\"\", _globals=None, _fills=None, **_extra):"},
      // A content argument replaces the built-in one.
      {"{# def content, x: int = 1, y=none #}",
       "def _c_page(*, content, x: int=1, y=None, _globals=None, _fills=None, **_extra):"},
      {"{# def a, *, b='x' #}", "def _c_page(*, a, b='x', content=\"\", _globals=None, _fills=None, **_extra):"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Template);
    const std::string text = Function(c.Template);
    EXPECT_EQ(c.Expected, text.substr(0, text.find('\n')));
  }
}

// The prologue lines after the two fixed `if` blocks, up to `_b = []`.
std::string ExtraPrologue(const std::string& function) {
  const size_t from = function.find(kFixedPrologue) + kFixedPrologue.size();
  return function.substr(from, function.find("    _b = []\n") - from);
}

TEST_F(GenTest, PrologueLinesAppearOnlyWhenNeeded) {
  const std::string attrsLine =
      "    attrs = _extra[\"attrs\"] if isinstance(_extra.get(\"attrs\"), Attrs) else Attrs(_extra)\n";
  const std::string filtersLine = "    _f = _globals.get(\"__vantle_filters__\", _FILTERS)\n";
  const std::string testsLine = "    _t = _globals.get(\"__vantle_tests__\", _TESTS)\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>{{ x }}</p>", ""},
      // The five letters anywhere in the source count, in a comment too.
      {"{# uses attrs #}<p></p>", attrsLine},
      {"<p>{{ attrs.id }}</p>", attrsLine},
      {"Attrs", ""},
      // An argument named attrs replaces the prologue's object.
      {"{# def attrs #}{{ attrs.id }}", ""},
      // A filter only in a filter head, a test only in a condition.
      {"{% filter upper %}x{% endfilter %}", filtersLine},
      {"{% if x is odd %}x{% endif %}", testsLine},
      // Inline tests use no table.
      {"{% if x is defined and x is none %}x{% endif %}", ""},
      {"{{ attrs|join }}{% if x is odd %}{% endif %}", attrsLine + filtersLine + testsLine},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(expected, ExtraPrologue(Function(source)));
  }
}

TEST_F(GenTest, PrologueNamesAreLocals) {
  EXPECT_EQ("_a(f'{(attrs.id)!s}{(content)!s}{(_fills)!s}{(_globals)!s}{(_globals['other'])!s}')\n",
            Body("{{ attrs.id }}{{ content }}{{ _fills }}{{ _globals }}{{ other }}"));
}

TEST_F(GenTest, ComponentsOfOneModuleShareTheIdCounter) {
  Counter = 0;
  const std::string first = Function(
      "{% for x in y %}{% else %}-{% endfor %}{% filter upper %}{% endfilter %}<Card />", "_c_first");
  const std::string second = Function("{% filter upper %}{% endfilter %}", "_c_second");
  EXPECT_EQ(
      "def _c_first(*, content=\"\", _globals=None, _fills=None, **_extra):\n" +
      kFixedPrologue +
      "    _f = _globals.get(\"__vantle_filters__\", _FILTERS)\n"
      "    _b = []\n"
      "    _a = _b.append\n"
      "    _e1 = True\n"
      "    for x in _globals['y']:\n"
      "        _e1 = False\n"
      "        pass\n"
      "    if _e1:\n"
      "        _a('-')\n"
      "    _b2 = []\n"
      "    _a2 = _b2.append\n"
      "    _a(_s(_f['upper'](\"\".join(_b2))))\n"
      "    _a(_c_card(_globals=_globals))\n"
      "    return \"\".join(_b).lstrip()\n",
      first);
  EXPECT_EQ(
      "def _c_second(*, content=\"\", _globals=None, _fills=None, **_extra):\n" +
      kFixedPrologue +
      "    _f = _globals.get(\"__vantle_filters__\", _FILTERS)\n"
      "    _b = []\n"
      "    _a = _b.append\n"
      "    _b4 = []\n"
      "    _a4 = _b4.append\n"
      "    _a(_s(_f['upper'](\"\".join(_b4))))\n"
      "    return \"\".join(_b).lstrip()\n",
      second);
  EXPECT_EQ(4, Counter);
}

TEST_F(GenTest, NextIdCountsFromTheSharedCounter) {
  auto component = Build("_c_page", "");
  Counter = 41;
  TFuncGen gen(*component, &Counter);
  EXPECT_EQ("42", gen.NextId());
  EXPECT_EQ("43", gen.NextId());
  EXPECT_EQ(43, Counter);
}

// ---- Node emission -------------------------------------------------------

TEST_F(GenTest, OutputRuns) {
  ExpectBodies({
      {"Hello, {{ name }}!", "_a(f'Hello, {(name)!s}!')\n"},
      {"{{ name }}", "_a(_s(name))\n"},
      // Braces are doubled only inside an f-string.
      {"a {b} 'c'", "_a('a {b} \\'c\\'')\n"},
      {"a {b}{{ name }}", "_a(f'a {{b}}{(name)!s}')\n"},
      {"{{ name }}{{ n }}", "_a(f'{(name)!s}{(n)!s}')\n"},
      // Text across comments and raw blocks is one piece.
      {"a{# note #}b{% raw %}{{ c }}{% endraw %}d", "_a('ab{{ c }}d')\n"},
      {"a{# note #}b{{ n }}", "_a(f'ab{(n)!s}')\n"},
      {"{{ title|default(\"Home\") }}", "_a(_s(_f['default'](_globals.get('title', UNDEFINED), \"Home\")))\n"},
      // A statement ends the run.
      {"a{{ n }}{% do items.append(1) %}b", "_a(f'a{(n)!s}')\ngetattr_(items, 'append')(1)\n_a('b')\n"},
      {"{# only a comment #}", ""},
  });
}

TEST_F(GenTest, FStringEscapes) {
  EXPECT_EQ("_a(f'q\\' b\\\\ t\\t l\\n e\\x1B \x7F \xC3\xA9 {{}}{(n)!s}')\n",
            Body("q' b\\ t\t l\n e\x1B \x7F \xC3\xA9 {}{{ n }}"));
}

// Bytes the parser never leaves in text (it turns CR into LF) still get
// their escapes.
TEST_F(GenTest, FStringEscapesOfControlBytes) {
  auto component = HandBuilt("n");
  component->Doc->Nodes.Add(TextNode(*component->Doc, std::string("\r\x01\x0B\x0C\x1F\x00", 6)));
  auto output = std::make_unique<TNode>(nkOutput, 1);
  output->Expr = "n";
  output->ExprPos = 1;
  component->Doc->Nodes.Add(std::move(output));
  TFuncGen gen(*component, &Counter);
  const std::string text = gen.Generate();
  EXPECT_NE(std::string::npos, text.find("    _a(f'\\r\\x01\\x0B\\x0C\\x1F\\x00{(_globals['n'])!s}')\n")) << text;
}

TEST_F(GenTest, SetAndDo) {
  ExpectBodies({
      // The value is read before the name becomes local.
      {"{% set c = c + 1 %}{{ c }}", "c = (_globals['c'] + 1)\n_a(_s(c))\n"},
      // A set inside an if stays local after the if.
      {"{% if n %}{% set y = n %}{% endif %}{{ y }}", "if n:\n    y = n\n_a(_s(y))\n"},
      // A set inside a for body is local to the body only.
      {"{% for x in items %}{% set y = x %}{% endfor %}{{ y }}",
       "for x in items:\n    y = x\n_a(_s(_globals['y']))\n"},
      {"{% do items.append(n|upper) %}", "getattr_(items, 'append')(_f['upper'](n))\n"},
  });
}

TEST_F(GenTest, IfBranches) {
  ExpectBodies({
      {"{% if n %}a{% endif %}", "if n:\n    _a('a')\n"},
      {"{% if n %}{% elif name %}b{{ n }}{% elif x %}{# c #}{% else %}{% endif %}",
       "if n:\n    pass\nelif name:\n    _a(f'b{(n)!s}')\nelif _globals['x']:\n    pass\nelse:\n    pass\n"},
      {"{% if n %}{% if name %}a{% else %}b{% endif %}{% endif %}",
       "if n:\n    if name:\n        _a('a')\n    else:\n        _a('b')\n"},
  });
}

TEST_F(GenTest, Slots) {
  ExpectBodies({
      {"{% slot header %}none{% endslot %}",
       "if 'header' in _fills:\n    _a(_fills['header']())\nelse:\n    _a('none')\n"},
      {"{% slot header %}{% endslot %}", "if 'header' in _fills:\n    _a(_fills['header']())\n"},
      {"{% slot header %}{# c #}{% endslot %}",
       "if 'header' in _fills:\n    _a(_fills['header']())\nelse:\n    pass\n"},
  });
}

TEST_F(GenTest, FilterAndCallBlocks) {
  ExpectBodies({
      {"{% filter upper %}Hi {{ name }}{% endfilter %}",
       "_b1 = []\n_a1 = _b1.append\n_a1(f'Hi {(name)!s}')\n_a(_s(_f['upper'](\"\".join(_b1))))\n"},
      {"{% filter trim|replace('a', 'b') %}{% endfilter %}",
       "_b1 = []\n_a1 = _b1.append\n_a(_s(_f['replace'](_f['trim'](\"\".join(_b1)), 'a', 'b')))\n"},
      {"{% call dialog('T', size=2) %}Hi{% endcall %}",
       "_b1 = []\n_a1 = _b1.append\n_a1('Hi')\n_a(_s(_globals['dialog'](\"\".join(_b1), 'T', size=2)))\n"},
      {"{% call ui.panel %}{% endcall %}",
       "_b1 = []\n_a1 = _b1.append\n_a(_s(getattr_(_globals['ui'], 'panel')(\"\".join(_b1))))\n"},
      // The block's own id comes before the ids of its body.
      {"{% filter upper %}{% filter lower %}x{% endfilter %}{% endfilter %}",
       "_b1 = []\n_a1 = _b1.append\n_b2 = []\n_a2 = _b2.append\n_a2('x')\n"
       "_a1(_s(_f['lower'](\"\".join(_b2))))\n_a(_s(_f['upper'](\"\".join(_b1))))\n"},
  });
}

// ---- For loops -----------------------------------------------------------

TEST_F(GenTest, ForLoops) {
  ExpectBodies({
      {"{% for x in items %}{{ x }}{% endfor %}", "for x in items:\n    _a(_s(x))\n"},
      {"{% for x in items if x %}{{ loop.index }}{% else %}empty{% endfor %}",
       "_e1 = True\n_l1 = Loop((x for x in items if x))\nfor x in _l1:\n    _e1 = False\n"
       "    _a(_s(_l1.index))\nif _e1:\n    _a('empty')\n"},
      {"{% for n in tree recursive %}{{ n.name }}{{ loop(n.children) }}{% endfor %}",
       "def _r1(_iter, _depth0=0):\n"
       "    _rb1 = []\n"
       "    _ra1 = _rb1.append\n"
       "    _l1 = Loop(_iter, _depth0, _r1)\n"
       "    for n in _l1:\n"
       "        _ra1(f'{(getattr_(n, 'name'))!s}{(_l1(getattr_(n, 'children')))!s}')\n"
       "    return \"\".join(_rb1)\n"
       "_a(_r1(tree))\n"},
      // A plain loop's id occurs nowhere, but the next construct's id is one higher.
      {"{% for x in items %}{% endfor %}{% filter upper %}{% endfilter %}",
       "for x in items:\n    pass\n_b2 = []\n_a2 = _b2.append\n_a(_s(_f['upper'](\"\".join(_b2))))\n"},
      {"{% for x in items %}{% else %}none{% endfor %}",
       "_e1 = True\nfor x in items:\n    _e1 = False\n    pass\nif _e1:\n    _a('none')\n"},
      {"{% for x in items %}{{ x }}{% else %}{% endfor %}", "for x in items:\n    _a(_s(x))\n"},
      // A filter without `loop` iterates the generator itself.
      {"{% for k, v in items if v %}{{ k }}{% endfor %}",
       "for (k, v) in ((k, v) for (k, v) in items if v):\n    _a(_s(k))\n"},
      {"{% for k, v in items %}{{ loop.length }}{% endfor %}",
       "_l1 = Loop(items)\nfor (k, v) in _l1:\n    _a(_s(_l1.length))\n"},
      // The loop's names are locals of its body only; the iterable is read outside.
      {"{% for x in items %}{% endfor %}{{ x }}", "for x in items:\n    pass\n_a(_s(_globals['x']))\n"},
      {"{% for x in x.children if x.visible %}{% endfor %}",
       "for x in (x for x in getattr_(_globals['x'], 'children') if getattr_(x, 'visible')):\n    pass\n"},
  });
}

TEST_F(GenTest, NestedLoopsMarkTheirOwnLoopObject) {
  ExpectBodies({
      // `loop` in a nested loop marks only the nested loop.
      {"{% for x in items %}{% for y in x %}{{ loop.index }}{% endfor %}{% endfor %}",
       "for x in items:\n    _l2 = Loop(x)\n    for y in _l2:\n        _a(_s(_l2.index))\n"},
      // The else branch and the condition see the enclosing loop.
      {"{% for x in items %}{% for y in x %}{% else %}{{ loop.index }}{% endfor %}{% endfor %}",
       "_l1 = Loop(items)\nfor x in _l1:\n    _e2 = True\n    for y in x:\n        _e2 = False\n        pass\n"
       "    if _e2:\n        _a(_s(_l1.index))\n"},
      {"{% for x in items %}{% for y in x if loop.first %}{{ y }}{% endfor %}{% endfor %}",
       "_l1 = Loop(items)\nfor x in _l1:\n    for y in (y for y in x if _l1.first):\n        _a(_s(y))\n"},
  });
}

// One text means different Python in different scopes: a shared translation
// of an expression or a statement head is served only where every name
// resolves as it did, and a served `loop` still marks its loop as used.
TEST_F(GenTest, SharedTranslationsMatchFreshOnes) {
  const std::vector<std::string> sources = {
      "{{ x }}{% for x in items %}{{ x }}{{ loop.index }}{% endfor %}{{ x }}"
      "{% for y in items %}{{ x }}{{ loop.index }}{% for z in y %}{{ loop.index }}{% endfor %}{% endfor %}"
      "{% set x = 2 %}{{ x }}",
      "{# def x, attrs #}{{ x }}{{ attrs.a }}"
      "{% for y in x %}<Card>{% fill body %}{{ loop.index }}{{ attrs.a }}{% endfill %}</Card>{% endfor %}",
      "{{ x }}{{ attrs.a }}{{ n is odd }}{% for x in items %}{{ loop.index }}{% endfor %}{{ loop.index }}",
      "{{ x }}{{ attrs.a }}{{ n is odd }}",
      // Ids count from 1 again: the loop variable is the one of the first loop above.
      "{% for x in items %}{{ loop.index }}{% endfor %}",
      // Heads: a loop's iterable sees the scope around it, its condition the
      // loop's own targets too; a set's value is read before the name is set.
      "{% for y in ys %}{% for y in y if y and x %}{% endfor %}{% endfor %}{% for y in y if y and x %}{% endfor %}"
      "{% for x in ys %}{% for y in y if y and x %}{% endfor %}{% endfor %}",
      "{% set t = x + 1 %}{% set x = 2 %}{% set t = x + 1 %}{{ t }}",
      "{% for a in ys %}{% for y in a if loop.first %}{{ y }}{% endfor %}{% endfor %}"
      "{% for a in ys %}{% for y in a if loop.first %}{% endfor %}{% endfor %}",
      "{% for a in ys %}{% for y in a if loop.first %}{{ y }}{% endfor %}{% endfor %}",
      // A reusable function's loops differ in their marked ids alone: a
      // translation made in one loop serves the next with its variable renamed.
      "{% for a in ys %}{{ loop.index }}{% set t = loop.index ~ '_l1' %}{% for b in a if loop.first %}{% endfor %}"
      "{% endfor %}{% for a in ys %}{{ loop.index }}{% set t = loop.index ~ '_l1' %}"
      "{% for b in a if loop.first %}{% endfor %}{% endfor %}",
      // What a recursive loop's condition reads is passed in where it is
      // surely bound (the second), not where it may be unbound (the first
      // and third), whichever met the head before.
      "{% if c %}{% set n = 1 %}{% endif %}{% for x in xs if x > n recursive %}{% set n = 2 %}{% endfor %}",
      "{% set n = 1 %}{% for x in xs if x > n recursive %}{% set n = 2 %}{% endfor %}"
      "{% for x in xs if x > n recursive %}{% set n = 2 %}{% endfor %}",
      "{% if c %}{% set n = 1 %}{% endif %}{% for x in xs if x > n recursive %}{% set n = 2 %}{% endfor %}",
      // Parameters placed in a fill's def line after its body is written,
      // among the marks of its ids.
      "{% set n = 1 %}{% for x in ys recursive %}<Card>{% fill a %}{{ n }}{% set n = loop.index %}"
      "{% endfill %}</Card>{% set n = n + 1 %}{% endfor %}",
  };
  // Each way of generating, with its outcome as text: afresh, through the
  // memo, and in reusable form through the same memo (where loop variables
  // carry marks, and translations made without them must not be renamed).
  TExprMemo memo;
  const auto outcome = [&](const std::string& source, auto generate) {
    Counter = 0;
    try {
      auto component = Build("_c_page", source);
      return generate(*component);
    } catch (const ECompileError& e) {
      return e.Format();
    }
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const std::string fresh = outcome(source, [&](TComponent& c) { return TFuncGen(c, &Counter).Generate(); });
    EXPECT_EQ(fresh, outcome(source, [&](TComponent& c) { return TFuncGen(c, &Counter, &memo).Generate(); }));
    EXPECT_EQ(fresh, outcome(source, [&](TComponent& c) {
                std::string text;
                TFuncGen(c, &Counter, &memo).GenerateReusable().AppendTo(text, 0);
                return text;
              }));
  }
}

TEST_F(GenTest, RecursiveLoopVariants) {
  ExpectBodies({
      // Filter and else live inside the function, so every level applies them.
      {"{% for n in tree if n.show recursive %}{{ loop(n.kids) }}{% else %}-{% endfor %}",
       "def _r1(_iter, _depth0=0):\n"
       "    _rb1 = []\n"
       "    _ra1 = _rb1.append\n"
       "    _l1 = Loop((n for n in _iter if getattr_(n, 'show')), _depth0, _r1)\n"
       "    _e1 = True\n"
       "    for n in _l1:\n"
       "        _e1 = False\n"
       "        _ra1(_s(_l1(getattr_(n, 'kids'))))\n"
       "    if _e1:\n"
       "        _ra1('-')\n"
       "    return \"\".join(_rb1)\n"
       "_a(_r1(tree))\n"},
      // Without `loop(...)` in its body, nested in an if and a buffer.
      {"{% filter upper %}{% if n %}{% for k, v in items recursive %}{% endfor %}{% endif %}{% endfilter %}",
       "_b1 = []\n"
       "_a1 = _b1.append\n"
       "if n:\n"
       "    def _r2(_iter, _depth0=0):\n"
       "        _rb2 = []\n"
       "        _ra2 = _rb2.append\n"
       "        _l2 = Loop(_iter, _depth0, _r2)\n"
       "        for (k, v) in _l2:\n"
       "            pass\n"
       "        return \"\".join(_rb2)\n"
       "    _a1(_r2(items))\n"
       "_a(_s(_f['upper'](\"\".join(_b1))))\n"},
  });
}

// ---- Component tags ------------------------------------------------------

TEST_F(GenTest, ComponentCalls) {
  ExpectBodies({
      {"<Card title=\"Hi\" data-id={{ n }} wide>Body {{ n }}</Card>",
       "_b1 = []\n_a1 = _b1.append\n_a1(f'Body {(n)!s}')\n"
       "_a(_c_card(title=\"Hi\", data_id=n, wide=True, content=\"\".join(_b1), _globals=_globals))\n"},
      {"<Card class=\"x\">{% fill header %}Title{% endfill %}</Card>",
       "def _fill2():\n    _b2 = []\n    _a2 = _b2.append\n    _a2('Title')\n    return \"\".join(_b2)\n"
       "_a(_c_card(**{'class': \"x\"}, _fills={'header': _fill2}, _globals=_globals))\n"},
      // A self-closing tag still draws its body id.
      {"<Card />{% filter upper %}{% endfilter %}",
       "_a(_c_card(_globals=_globals))\n_b2 = []\n_a2 = _b2.append\n_a(_s(_f['upper'](\"\".join(_b2))))\n"},
      // Whitespace trimmed away is no body; a comment is.
      {"<Card>  \n  </Card>", "_a(_c_card(_globals=_globals))\n"},
      {"<Card>{# c #}</Card>", "_b1 = []\n_a1 = _b1.append\n_a(_c_card(content=\"\".join(_b1), _globals=_globals))\n"},
      // Keywords, prefixed names and other non-identifiers go into the dictionary.
      {"<Card data-x='1' for=\"a\" :y={{ n }} @z />",
       "_a(_c_card(data_x='1', **{'for': \"a\", ':y': n, '@z': True}, _globals=_globals))\n"},
      // A reserved keyword moves every attribute of the tag into the dictionary.
      {"<Card title=\"a\" content=\"b\" />",
       "_a(_c_card(**{'title': \"a\", 'content': \"b\"}, _globals=_globals))\n"},
      {"<Card a=\"1\" _globals={{ n }} />", "_a(_c_card(**{'a': \"1\", '_globals': n}, _globals=_globals))\n"},
      {"<Card a=\"1\" _fills />", "_a(_c_card(**{'a': \"1\", '_fills': True}, _globals=_globals))\n"},
      // A raw line break would end the Python line; one continued by a backslash stays.
      {"<Card a=\"x\ny\" b='p\\\nq' />", "_a(_c_card(a=\"x\\ny\", b='p\\\nq', _globals=_globals))\n"},
  });
}

TEST_F(GenTest, FillsSeeTheCallersLoopAndKeepTheirSets) {
  ExpectBodies({
      {"{% for x in items %}<Card>{% fill a %}{{ loop.index }}{% set z = 1 %}{{ z }}{% endfill %}"
       "{% fill b %}{% endfill %}{{ z }}</Card>{% endfor %}",
       "_l1 = Loop(items)\n"
       "for x in _l1:\n"
       "    def _fill3():\n"
       "        _b3 = []\n"
       "        _a3 = _b3.append\n"
       "        _a3(_s(_l1.index))\n"
       "        z = 1\n"
       "        _a3(_s(z))\n"
       "        return \"\".join(_b3)\n"
       "    def _fill4():\n"
       "        _b4 = []\n"
       "        _a4 = _b4.append\n"
       "        return \"\".join(_b4)\n"
       "    _b2 = []\n"
       "    _a2 = _b2.append\n"
       "    _a2(_s(_globals['z']))\n"
       "    _a(_c_card(content=\"\".join(_b2), _fills={'a': _fill3, 'b': _fill4}, _globals=_globals))\n"},
      // Ids: the body's, then each fill's with the ids inside it, then the body's inner ones.
      {"<Card>{% fill a %}{% filter upper %}{% endfilter %}{% endfill %}{% filter lower %}{% endfilter %}</Card>",
       "def _fill2():\n"
       "    _b2 = []\n"
       "    _a2 = _b2.append\n"
       "    _b3 = []\n"
       "    _a3 = _b3.append\n"
       "    _a2(_s(_f['upper'](\"\".join(_b3))))\n"
       "    return \"\".join(_b2)\n"
       "_b1 = []\n"
       "_a1 = _b1.append\n"
       "_b4 = []\n"
       "_a4 = _b4.append\n"
       "_a1(_s(_f['lower'](\"\".join(_b4))))\n"
       "_a(_c_card(content=\"\".join(_b1), _fills={'a': _fill2}, _globals=_globals))\n"},
  });
}

// Python makes a name that a def assigns local to the whole def: a fill or
// a recursive loop that sets a local of the code around it, and reads that
// local first, is passed it as a parameter.
TEST_F(GenTest, DefsArePassedTheOuterLocalsTheyAssign) {
  const auto defLines = [&](const std::string& fragment) {
    std::string lines;
    for (const std::string& line : Split(Body(fragment), '\n')) {
      const size_t def = line.find("def _");
      if (def != std::string::npos) lines += line.substr(def) + "\n";
    }
    return lines;
  };
  const std::vector<TCase> cases = {
      {"<Card>{% fill a %}{{ n }}{% set n = n + 1 %}{% endfill %}</Card>", "def _fill2(n=n):\n"},
      // Set before it is read, or never set: the caller's local is not needed.
      {"<Card>{% fill a %}{% set n = 1 %}{{ n }}{% endfill %}</Card>", "def _fill2():\n"},
      {"<Card>{% fill a %}{{ n }}{{ name }}{% endfill %}</Card>", "def _fill2():\n"},
      // A global read first is no local of the caller.
      {"<Card>{% fill a %}{{ z }}{% set z = 1 %}{% endfill %}</Card>", "def _fill2():\n"},
      // Set in a loop of the fill and read after it; a loop target; in the order first read.
      {"<Card>{% fill a %}{% for x in items %}{% set name = 1 %}{% endfor %}{{ items }}{{ name }}"
       "{% for items in tree %}{% endfor %}{% endfill %}</Card>",
       "def _fill2(items=items, name=name):\n"},
      // Read by a fill inside: the fill around assigns it, so it passes it on.
      {"<Card>{% fill a %}<Card>{% fill b %}{{ n }}{% endfill %}</Card>{% set n = 2 %}{% endfill %}</Card>",
       "def _fill2(n=n):\ndef _fill4():\n"},
      {"{% for x in items recursive %}{% set n = n + x %}{% endfor %}", "def _r1(_iter, _depth0=0, n=n):\n"},
      // The condition and the else branch run inside the loop's def too.
      {"{% for x in items if n recursive %}{% set n = 1 %}{% endfor %}", "def _r1(_iter, _depth0=0, n=n):\n"},
      {"{% for n in items recursive %}{% else %}{{ n }}{% endfor %}", "def _r1(_iter, _depth0=0, n=n):\n"},
      {"{% for x in items recursive %}{% else %}{{ n }}{% set name = n %}{% endfor %}",
       "def _r1(_iter, _depth0=0):\n"},
      // The same head inside, where z is local, is translated anew: the
      // outer loop keeps what its own condition reads.
      {"{% for v in items if z recursive %}{% else %}{% set z = 1 %}{% for v in items if z recursive %}"
       "{% endfor %}{% endfor %}",
       "def _r1(_iter, _depth0=0):\ndef _r2(_iter, _depth0=0):\n"},
      // Set on some paths only, it may be unbound: passing it in would fail
      // as the def is made, even where the def never reads it.
      {"{% if n %}{% set z = 1 %}{% elif name %}{% set z = 2 %}{% endif %}"
       "<Card>{% fill a %}{{ z }}{% set z = 3 %}{% endfill %}</Card>",
       "def _fill2():\n"},
      {"{% for x in items %}{% else %}{% set z = 1 %}{% endfor %}<Card>{% fill a %}{{ z }}{% set z = 3 %}{% endfill %}</Card>",
       "def _fill3():\n"},
      // Set on every path: in every branch of an if with an else, or after.
      {"{% if n %}{% if name %}{% set z = 1 %}{% else %}<Card>{% set z = 2 %}</Card>{% endif %}{% else %}{% set z = 3 %}"
       "{% endif %}<Card>{% fill a %}{{ z }}{% set z = 3 %}{% endfill %}</Card>",
       "def _fill3(z=z):\n"},
      {"{% if n %}{% set z = 1 %}{% endif %}{% set z = 2 %}<Card>{% fill a %}{{ z }}{% set z = 3 %}{% endfill %}</Card>",
       "def _fill2(z=z):\n"},
      // Set on some paths, but the same Python variable is bound around: by
      // an outer loop, or by the def around, which passes it in.
      {"{% for x in items %}{% for y in items %}{% if n %}{% set x = 1 %}{% endif %}"
       "<Card>{% fill a %}{{ x }}{% set x = 2 %}{% endfill %}</Card>{% endfor %}{% endfor %}",
       "def _fill4(x=x):\n"},
      {"{% for x in items recursive %}{% if name %}{% set n = n + 1 %}{% endif %}"
       "<Card>{% fill a %}{% set n = n + 1 %}{% endfill %}</Card>{% endfor %}",
       "def _r1(_iter, _depth0=0, n=n):\ndef _fill3(n=n):\n"},
      // The loop's own parameters are never repeated.
      {"{% set _iter = 1 %}{% for x in items recursive %}{{ _iter }}{% set _iter = 2 %}{% endfor %}",
       "def _r1(_iter, _depth0=0):\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Template);
    EXPECT_EQ(c.Expected, defLines(c.Template));
  }
  // What a recursive loop's else branch sets stays in the loop's def.
  const std::string body = Body("{% for x in items recursive %}{% else %}{% set z = 1 %}{% endfor %}{{ z }}");
  EXPECT_TRUE(body.ends_with("\n_a(_s(_globals['z']))\n")) << body;
}

// ---- Errors --------------------------------------------------------------

TEST_F(GenTest, ErrorsCarryTheirPositions) {
  const std::vector<TCase> cases = {
      {"ab\n  <Nope x=\"1\" />",
       "/t/page.vt:2:3: Component `Nope` is not imported; add `{# import \"...\" as Nope #}`"},
      {"x\n {{ a b }}", "/t/page.vt:2:7: Unexpected `b`"},
      {"{% if a %}{% elif a b %}{% endif %}", "/t/page.vt:1:21: Unexpected `b`"},
      {"{% for x in y %}{% else %}{{ loop.index }}{% endfor %}",
       "/t/page.vt:1:30: `loop` used outside of a for loop"},
      {"{% for x in y if loop.first %}{% endfor %}", "/t/page.vt:1:18: `loop` used outside of a for loop"},
      {"{% for x y %}{% endfor %}", "/t/page.vt:1:10: Expected `in`"},
      {"{% set a.b = 1 %}", "/t/page.vt:1:9: vantle only supports `{% set name = value %}`"},
      // The body of a filter is written before its head is translated.
      {"{% filter 1 %}{{ a b }}{% endfilter %}", "/t/page.vt:1:20: Unexpected `b`"},
      {"{% filter 1 %}{% endfilter %}", "/t/page.vt:1:11: Expected a filter name"},
      {"{% call f + 1 %}{% endcall %}",
       "/t/page.vt:1:11: Unexpected `+` in call statement; expected `name` or `name(args)`"},
      {"<Card a={{ b c }} />", "/t/page.vt:1:14: Unexpected `c`"},
      {"<Card>{% fill a %}{{ loop }}{% endfill %}</Card>", "/t/page.vt:1:22: `loop` used outside of a for loop"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Template);
    EXPECT_EQ(c.Expected, Error(c.Template));
  }
}

TEST_F(GenTest, UnimportedTagDrawsNoId) {
  Counter = 0;
  EXPECT_EQ("/t/page.vt:1:1: Component `Other` is not imported; add `{# import \"...\" as Other #}`",
            Error("<Other />"));
  EXPECT_EQ(0, Counter);
}

// Fills belong in their tag's Fills; one in a node list is refused.
TEST_F(GenTest, FillNodeInAListIsRefused) {
  auto component = HandBuilt("ab\ncd");
  component->Doc->Nodes.Add(TextNode(*component->Doc, "ab"));
  auto fill = std::make_unique<TNode>(nkFill, 5);
  fill->Body = std::make_unique<TNodeList>();
  component->Doc->Nodes.Add(std::move(fill));
  TFuncGen gen(*component, &Counter);
  try {
    gen.Generate();
    FAIL() << "no error";
  } catch (const ECompileError& e) {
    EXPECT_EQ("/t/page.vt:2:2: Unexpected `{% fill %}`", e.Format());
  }
}

// ---- Scale ---------------------------------------------------------------

TEST_F(GenTest, ManyElifBranchesAndTagUsesStayLinear) {
  constexpr int kCount = 100000;
  std::string source = "{% if n == 0 %}0";
  for (int i = 1; i < kCount; ++i) source += "{% elif n == " + std::to_string(i) + " %}" + std::to_string(i);
  source += "{% endif %}";
  for (int i = 0; i < kCount; ++i) source += "<Card a={{ n }} />";
  Counter = 0;
  const std::string text = Function("{# def n #}" + source);
  EXPECT_EQ(kCount, Counter);
  EXPECT_NE(std::string::npos, text.find("    elif (n == 99999):\n        _a('99999')\n    _a(_c_card(a=n, _globals=_globals))\n"));
  EXPECT_EQ(static_cast<size_t>(8 + 3 * kCount),
            static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
}

// Buffers keep their indentation level, so filter blocks nest as deep as
// the parser lets them without nearing Python's limits.
TEST_F(GenTest, DeepNestingWithinTheParserLimit) {
  constexpr int kDepth = 200;
  std::string source = "{# def items #}";
  for (int i = 0; i < kDepth; ++i) source += "{% filter upper %}";
  source += "{{ items }}";
  for (int i = 0; i < kDepth; ++i) source += "{% endfilter %}";
  Counter = 0;
  const std::string text = Function(source);
  EXPECT_EQ(kDepth, Counter);
  EXPECT_NE(std::string::npos, text.find("\n    _a200(_s(items))\n    _a199(_s(_f['upper'](\"\".join(_b200))))\n"));
}

// ---- Python accepts the output -------------------------------------------

// What Python 3.12 says of `functions` (the oldest Python that generated
// modules support, and the strictest about nesting): "ok" when it compiles
// every one, else its first refusal. The interpreter is $VANTLE_PYTHON312,
// python3.12 or pyenv's 3.12; the check fails when there is none.
std::string Python312Verdict(const std::vector<std::string>& functions) {
  std::string program =
      "import sys\n"
      "if sys.version_info[:2] != (3, 12):\n"
      "    sys.exit('not Python 3.12: ' + sys.version)\n"
      "functions = [\n";
  for (const std::string& function : functions) program += "    " + PyStr(function) + ",\n";
  program +=
      "]\n"
      "for i, function in enumerate(functions):\n"
      "    try:\n"
      "        compile(function, 'gen', 'exec')\n"
      "    except SyntaxError as e:\n"
      "        sys.exit(f'function {i}, line {e.lineno}: {e.msg}')\n"
      "print('ok')\n";
  const std::string scriptPath = ::testing::TempDir() + "gen_compile_check.py";
  {
    std::ofstream script(scriptPath, std::ios::binary);
    script << program;
  }
  const std::string command =
      "root=$(pyenv root 2>/dev/null || echo \"${PYENV_ROOT:-$HOME/.pyenv}\"); "
      "for py in \"${VANTLE_PYTHON312:-}\" python3.12 \"$root\"/versions/3.12*/bin/python3; do "
      "if [ -n \"$py\" ] && \"$py\" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; "
      "then exec \"$py\" '" + scriptPath + "' 2>&1; fi; done; "
      "echo 'no Python 3.12 found; set VANTLE_PYTHON312 to one'";
  std::string verdict;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) verdict.append(chunk, got);
    pclose(pipe);
  }
  std::remove(scriptPath.c_str());
  while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
  return verdict;
}

TEST_F(GenTest, PythonCompilesGeneratedFunctions) {
  const std::vector<std::string> sources = {
      "{# def title, count=0 #}<h1>{{ title }}</h1>",
      "{# def items, tree #}{% for x in items if x %}{{ loop.index }}{% else %}empty{% endfor %}"
      "{% for n in tree if n recursive %}{{ n.name }}{{ loop(n.children) }}{% else %}-{% endfor %}",
      "<Card a=\"x\ny\" b='p\\\nq' c=\"r\\\r\ns\" />",
      "{# def n #}<Card title=\"Hi\" data-id={{ n }} class='c' wide content=\"x\n\">Body {{ n }}"
      "{% fill header %}{% set z = 1 %}T{{ z }}{% endfill %}</Card>",
      "q' b\\ t\t l\n e\x1B \x7F \xC3\xA9 {}{{ x|default('a\\'b') }} {{ a['k'] }} {{ attrs.id }}",
      "{% filter upper %}{% call dialog('T') %}{% slot s %}{% endslot %}{% endcall %}{% endfilter %}"
      "{% if a is odd %}{% elif b %}{% else %}{% endif %}{% do a.b(1) %}{% set q = 2 %}",
  };
  std::vector<std::string> functions;
  for (const std::string& source : sources) {
    Counter = 0;
    functions.push_back(Function(source));
  }
  EXPECT_EQ("ok", Python312Verdict(functions));
}

// A NUL byte in a quoted attribute is written as its escape: Python refuses
// a raw one in source.
TEST_F(GenTest, NulInAttributeValue) {
  const std::string source("<Card a=\"x\0y\" b='\\\0' />", 23);
  EXPECT_EQ("_a(_c_card(a=\"x\\x00y\", b='\\\\\\x00', _globals=_globals))\n", Body(source));
  Counter = 0;
  EXPECT_EQ("ok", Python312Verdict({Function(source)}));
}

// ---- Python's nesting limits ---------------------------------------------

// `count` openers, one per line, around `inner`, then `count` closers.
std::string Nest(const std::string& opener, const std::string& closer, int count, const std::string& inner) {
  std::string s;
  for (int i = 0; i < count; ++i) s += opener + "\n";
  s += inner;
  for (int i = 0; i < count; ++i) s += closer;
  return s;
}

const char kFor[] = "{% for x in y %}";
const char kEndFor[] = "{% endfor %}";
const char kRecursive[] = "{% for n in tree recursive %}";
const char kFill[] = "<Card>{% fill a %}";
const char kEndFill[] = "{% endfill %}</Card>";
const char kTooManyLoops[] = "Too many nested loops: Python allows at most 20 in one function";
const char kTooDeep[] = "Too deeply nested: Python allows at most 99 levels of indentation";

struct TNestingCase {
  const char* Name;
  std::string AtLimit;    // compiles, and Python 3.12 loads the function
  std::string PastLimit;  // one step further: the error below
  std::string Error;
};

// The render function's body starts at indentation level 1, so 98 nested
// blocks put the innermost line at level 99.
std::vector<TNestingCase> NestingCases() {
  const std::string loc = "/t/page.vt:";
  return {
      {"loops", Nest(kFor, kEndFor, 20, "{{ x }}"), Nest(kFor, kEndFor, 21, "{{ x }}"),
       loc + "21:1: " + kTooManyLoops},
      {"ifs", Nest("{% if n %}", "{% endif %}", 98, "x"), Nest("{% if n %}", "{% endif %}", 99, "x"),
       loc + "99:1: " + kTooDeep},
      {"slots", Nest("{% slot s %}", "{% endslot %}", 98, "x"), Nest("{% slot s %}", "{% endslot %}", 99, "x"),
       loc + "99:1: " + kTooDeep},
      // The error is at the tag whose fill would be too deep.
      {"fills", Nest(kFill, kEndFill, 98, "x"), Nest(kFill, kEndFill, 99, "x"), loc + "99:1: " + kTooDeep},
      // Two levels each: the function _r<id>, then its `for`.
      {"recursive loops", Nest(kRecursive, kEndFor, 49, "{{ loop(n) }}"),
       "{% if n %}\n" + Nest(kRecursive, kEndFor, 49, "{{ loop(n) }}") + "{% endif %}", loc + "50:1: " + kTooDeep},
      // A loop whose body would be too deep is refused even within the loop count.
      {"loops in ifs", Nest("{% if n %}", "{% endif %}", 78, Nest(kFor, kEndFor, 20, "x")),
       Nest("{% if n %}", "{% endif %}", 79, Nest(kFor, kEndFor, 20, "x")), loc + "99:1: " + kTooDeep},
      // A fill is a function of its own: its loops count from 0.
      {"loops in a fill", Nest(kFor, kEndFor, 20, Nest(kFill, kEndFill, 1, Nest(kFor, kEndFor, 20, "x"))),
       Nest(kFor, kEndFor, 20, Nest(kFill, kEndFill, 1, Nest(kFor, kEndFor, 21, "x"))),
       loc + "42:1: " + kTooManyLoops},
      // So is the function of a recursive loop, whose `for` is its first.
      {"loops in a recursive loop", Nest(kFor, kEndFor, 20, Nest(kRecursive, kEndFor, 1, Nest(kFor, kEndFor, 19, "x"))),
       Nest(kFor, kEndFor, 20, Nest(kRecursive, kEndFor, 1, Nest(kFor, kEndFor, 20, "x"))),
       loc + "41:1: " + kTooManyLoops},
      // An else branch runs after its loop, within the loops around it only.
      {"loops in an else branch",
       Nest(kFor, kEndFor, 19, "{% for x in y %}x{% else %}\n" + Nest(kFor, kEndFor, 1, "x") + kEndFor),
       Nest(kFor, kEndFor, 19, "{% for x in y %}x{% else %}\n" + Nest(kFor, kEndFor, 2, "x") + kEndFor),
       loc + "22:1: " + kTooManyLoops},
  };
}

TEST_F(GenTest, NestingUpToPythonsLimitsCompiles) {
  std::vector<std::string> functions;
  for (const TNestingCase& c : NestingCases()) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ("no error", Error("{# def n, tree #}" + c.AtLimit));
    functions.push_back(Function("{# def n, tree #}" + c.AtLimit));
  }
  EXPECT_EQ("ok", Python312Verdict(functions));
}

TEST_F(GenTest, NestingPastPythonsLimitsIsAnError) {
  for (const TNestingCase& c : NestingCases()) {
    SCOPED_TRACE(c.Name);
    // The header shares line 1 with the first opener.
    EXPECT_EQ(c.Error, Error("{# def n, tree #}" + c.PastLimit));
  }
}

// The limits are Python's own: one step past each, it refuses the code.
TEST(PythonLimits, OnePastEachLimitIsRefused) {
  std::string loops = "def f():\n";
  for (int i = 0; i <= kMaxLoopsPerFunction; ++i) loops += std::string(4 * (i + 1), ' ') + "for x in y:\n";
  loops += std::string(4 * (kMaxLoopsPerFunction + 2), ' ') + "pass\n";
  EXPECT_EQ("function 0, line 22: too many statically nested blocks", Python312Verdict({loops}));
  std::string ifs;
  for (int i = 0; i < kMaxIndent + 1; ++i) ifs += std::string(4 * i, ' ') + "if x:\n";
  ifs += std::string(4 * (kMaxIndent + 1), ' ') + "pass\n";
  EXPECT_EQ("function 0, line 101: too many levels of indentation", Python312Verdict({ifs}));
}

}  // namespace
}  // namespace vantle
