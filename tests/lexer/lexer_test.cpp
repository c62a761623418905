#include "lexer/lexer.h"

#include <gtest/gtest.h>

#include <string>

#include "util/errors.h"

namespace vantle {
namespace {

const char* KindName(TTokenKind kind) {
  switch (kind) {
    case tkText: return "text";
    case tkExpr: return "expr";
    case tkStmt: return "stmt";
    case tkTag: return "tag";
    case tkEndTag: return "endtag";
    case tkDecl: return "decl";
    case tkComment: return "comment";
    case tkRaw: return "raw";
  }
  return "?";
}

const char* AttrKindName(TAttrKind kind) {
  switch (kind) {
    case akBare: return "bare";
    case akString: return "string";
    case akExpr: return "expr";
  }
  return "?";
}

// Text between single quotes with LF, CR, TAB and backslash escaped (quotes
// stay as they are, for readable expectations).
std::string Show(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "'";
}

// One line per token: kind Pos,ContentPos [Name] 'Text' [TL] [TR] [/]
// followed by one indented line per attribute: Pos,ValuePos kind Name 'Value'.
std::string Dump(const TTokenArray& tokens) {
  std::string out;
  for (const TToken& t : tokens) {
    out += KindName(t.Kind);
    out += " " + std::to_string(t.Pos) + "," + std::to_string(t.ContentPos);
    if (!t.Name.empty()) out += " " + t.Name;
    out += " " + Show(t.Text);
    if (t.TrimLeft) out += " TL";
    if (t.TrimRight) out += " TR";
    if (t.SelfClosing) out += " /";
    out += "\n";
    for (const TAttr& a : t.Attrs) {
      out += "  " + std::to_string(a.Pos) + "," + std::to_string(a.ValuePos) + " " + AttrKindName(a.Kind) + " " +
             a.Name + " " + Show(a.Value) + "\n";
    }
  }
  return out;
}

std::string LexDump(const std::string& src) { return Dump(Lex("t.vt", src)); }

// The error line the user sees, or "no error".
std::string LexError(const std::string& src) {
  try {
    Lex("t.vt", src);
  } catch (const ECompileError& e) {
    return e.Format();
  }
  return "no error";
}

struct TLexCase {
  const char* Src;
  const char* Expected;
};

void RunCases(const TLexCase* cases, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(cases[i].Expected, LexDump(cases[i].Src)) << "source: " << cases[i].Src;
  }
}

// ---------------------------------------------------------------------------
// Driver: text runs, the final line feed and literal "{" and "<"

TEST(Lexer, TextAndFinalLineFeed) {
  const TLexCase cases[] = {
      {"", ""},
      {"plain text", "text 1,1 'plain text'\n"},
      {"a\n", "text 1,1 'a'\n"},
      {"a\r\n", "text 1,1 'a'\n"},
      {"a\n\n", "text 1,1 'a\\n'\n"},
      {"a\rb\r\nc", "text 1,1 'a\\nb\\nc'\n"},
      {"{{ x }}\n", "expr 1,3 ' x '\ntext 8,8 ''\n"},
      {"\n", "text 1,1 ''\n"},
      // The last token is not text: nothing is removed.
      {"{% raw %}a\n{% endraw %}", "raw 1,10 'a\\n'\n"},
      // Literal "{" and "<" forms.
      {"a { b {x} c", "text 1,1 'a { b {x} c'\n"},
      {"ab{", "text 1,1 'ab{'\n"},
      {"<div> <a href=\"x\"> <br/> < Card> <Card", "text 1,1 '<div> <a href=\"x\"> <br/> < Card> <Card'\n"},
      {"<Card!> </card> </ Card> <", "text 1,1 '<Card!> </card> </ Card> <'\n"},
      {"a<Card>b", "text 1,1 'a'\ntag 2,0 Card ''\ntext 8,8 'b'\n"},
  };
  RunCases(cases, std::size(cases));
}

// Text is passed sixteen bytes at a time: a construct is found at every
// offset of a long run, in a block, on its edges and in the last bytes, and
// the look-alikes that open none leave the run whole wherever they stand.
TEST(Lexer, ConstructsAtEveryOffsetOfLongText) {
  for (const std::string construct : {"{{ y }}", "{% do y %}", "<Card/>", "</Card>", "{# c #}"}) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'x') + construct + std::string(40 - at, 'x');
      const TTokenArray tokens = Lex("t.vt", text);
      ASSERT_EQ(1u + (at > 0) + (at < 40), tokens.size()) << text;
      EXPECT_EQ(static_cast<int32_t>(at) + 1, tokens[at > 0 ? 1 : 0].Pos) << text;
    }
  }
  for (const std::string lookAlike : {"<p>", "</p>", "<@", "</", "{x}", "{ {", "<", "{", "</ C", "<1"}) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string text = std::string(at, 'x') + lookAlike + std::string(40 - at, 'x');
      const TTokenArray tokens = Lex("t.vt", text);
      ASSERT_EQ(1u, tokens.size()) << text;
      EXPECT_EQ(text, tokens[0].Text);
    }
  }
}

// Expressions are passed sixteen bytes at a time up to quotes and brackets:
// a "}}" inside a string or closing a dictionary ends nothing, wherever it
// falls in a block.
TEST(Lexer, ExpressionEndsAtEveryOffset) {
  for (size_t pad = 0; pad <= 20; ++pad) {
    const std::string inside = " " + std::string(pad, 'x') + " ~ d['}}'] ~ {'k': {'j': (1)}} ~ \"a\\\"}}\" ";
    const TTokenArray tokens = Lex("t.vt", "{{" + inside + "}}" + std::string(pad, 'y'));
    ASSERT_EQ(pad > 0 ? 2u : 1u, tokens.size()) << inside;
    EXPECT_EQ(inside, tokens[0].Text);
  }
}

TEST(Lexer, TextTokensCarryNoCarriageReturn) {
  TTokenArray tokens = Lex("t.vt", "a\r\r\nb{{ x\r\n }}c\r");
  ASSERT_EQ(3u, tokens.size());
  EXPECT_EQ("a\n\nb", tokens[0].Text);
  EXPECT_EQ(" x\r\n ", tokens[1].Text);  // expression text is not normalised
  EXPECT_EQ("c", tokens[2].Text);         // CR becomes LF, then the final LF goes
}

// ---------------------------------------------------------------------------
// The declaration zone

TEST(Lexer, DeclarationZone) {
  const TLexCase cases[] = {
      {"{# def a #}", "decl 1,8 def 'a'\n"},
      {"\n  \r\n{# def a #}", "text 1,1 '\\n  \\n'\ndecl 6,13 def 'a'\n"},
      {"{# note #}\n{# import \"x.vt\" as X #}\n{# css a.css #}{# js b.js #}",
       "comment 1,1 ''\ntext 11,11 '\\n'\ndecl 12,22 import '\"x.vt\" as X'\ntext 36,36 '\\n'\n"
       "decl 37,44 css 'a.css'\ndecl 52,58 js 'b.js'\n"},
      // Any non-blank text, expression, statement or tag closes the zone.
      {"x{# def a #}", "text 1,1 'x'\ncomment 2,2 ''\n"},
      {"{{ y }}{# def a #}", "expr 1,3 ' y '\ncomment 8,8 ''\n"},
      {"{% if y %}{# def a #}", "stmt 1,7 if 'y'\ncomment 11,11 ''\n"},
      {"<Card/>{# def a #}", "tag 1,0 Card '' /\ncomment 8,8 ''\n"},
      {"</Card>{# def a #}", "endtag 1,0 Card ''\ncomment 8,8 ''\n"},
      // A "{" that opens nothing is non-blank text too.
      {"{ {# def a #}", "text 1,1 '{ '\ncomment 3,3 ''\n"},
  };
  RunCases(cases, std::size(cases));
}

// ---------------------------------------------------------------------------
// Expressions

TEST(Lexer, Expressions) {
  const TLexCase cases[] = {
      {"{{ x }}", "expr 1,3 ' x '\n"},
      {"{{-}}", "expr 1,4 '' TL\n"},
      {"{{ - }}", "expr 1,3 ' - '\n"},
      {"{{+ x +}}", "expr 1,4 ' x '\n"},
      {"{{- x -}}", "expr 1,4 ' x ' TL TR\n"},
      {"{{}}", "expr 1,3 ''\n"},
      {"{{ \"}}\" }}", "expr 1,3 ' \"}}\" '\n"},
      {"{{ 'a\\'}}' }}", "expr 1,3 ' 'a\\\\'}}' '\n"},
      {"{{ {'a': 1} }}", "expr 1,3 ' {'a': 1} '\n"},
      {"{{ {'a': 1}}}", "expr 1,3 ' {'a': 1}'\n"},
      // "}}" closes even inside unclosed parentheses; ")" pops any bracket.
      {"{{ f(x }}", "expr 1,3 ' f(x '\n"},
      {"{{ {a) }} }}", "expr 1,3 ' {a) '\ntext 10,10 ' }}'\n"},
      {"a{{x}}b", "text 1,1 'a'\nexpr 2,4 'x'\ntext 7,7 'b'\n"},
      // A backslash outside a string is an ordinary byte.
      {"{{ x \\}}\"", "expr 1,3 ' x \\\\'\ntext 9,9 '\"'\n"},
  };
  RunCases(cases, std::size(cases));
}

// ---------------------------------------------------------------------------
// Statements and raw blocks

TEST(Lexer, Statements) {
  const TLexCase cases[] = {
      {"{% if x %}", "stmt 1,7 if 'x'\n"},
      {"{%endif%}", "stmt 1,8 endif ''\n"},
      {"{%- for a in b -%}", "stmt 1,9 for 'a in b' TL TR\n"},
      {"{%+ else +%}", "stmt 1,10 else ''\n"},
      {"{% if(x) %}", "stmt 1,6 if '(x)'\n"},
      {"{% set x = \"%}\" %}", "stmt 1,8 set 'x = \"%}\"'\n"},
      {"{% set x = '\\'%}' %}", "stmt 1,8 set 'x = '\\\\'%}''\n"},
      // Long heads are scanned sixteen bytes at a time: quotes, escapes and
      // "%" on and across block edges.
      {"{% set long_name = \"a%b\\\"%}x\" ~ '100%' %}", "stmt 1,8 set 'long_name = \"a%b\\\\\"%}x\" ~ '100%''\n"},
      {"{% do x \t\n%}", "stmt 1,7 do 'x'\n"},
      // "raw" must be the whole name.
      {"{% rawx %}", "stmt 1,9 rawx ''\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(Lexer, RawBlocks) {
  const TLexCase cases[] = {
      {"{% raw %}{{ x }}{% endraw %}", "raw 1,10 '{{ x }}'\n"},
      {"{% raw -%}\na\n{%- endraw %}", "raw 1,11 'a'\n"},
      {"{%- raw %}a{% endraw -%}", "raw 1,11 'a' TL TR\n"},
      {"{% raw ignored %}x{%endraw%}", "raw 1,18 'x'\n"},
      {"{% raw %}{#<Card>{% if %}{% endraw x %}{% endrawx %}{%\tendraw\n%}",
       "raw 1,10 '{#<Card>{% if %}{% endraw x %}{% endrawx %}'\n"},
      {"{% raw %}a\r\nb{%+ endraw +%}c", "raw 1,10 'a\\nb'\ntext 28,28 'c'\n"},
      {"{% raw %}{% endraw %}", "raw 1,10 ''\n"},
  };
  RunCases(cases, std::size(cases));
}

// ---------------------------------------------------------------------------
// Comments and declarations

TEST(Lexer, CommentsAndDeclarations) {
  const TLexCase cases[] = {
      {"x{# note #}", "text 1,1 'x'\ncomment 2,2 ''\n"},
      {"x{#- note -#}", "text 1,1 'x'\ncomment 2,2 '' TL TR\n"},
      {"x{#-#}", "text 1,1 'x'\ncomment 2,2 '' TL\n"},
      {"x{#}#}", "text 1,1 'x'\ncomment 2,2 ''\n"},
      {"x{# \"#}\" #}", "text 1,1 'x'\ncomment 2,2 ''\ntext 8,8 '\" #}'\n"},
      {"{# def #}", "comment 1,1 ''\n"},
      {"{# def:x #}", "comment 1,1 ''\n"},
      {"{# Def a #}", "comment 1,1 ''\n"},
      {"{# define a #}", "comment 1,1 ''\n"},
      {"{# def # only a note #}", "comment 1,1 ''\n"},
      {"{#- def a -#}", "decl 1,9 def 'a' TL TR\n"},
      {"{#def\ta#}", "decl 1,7 def 'a'\n"},
      {"{# def a, # note\nb #}", "decl 1,8 def 'a,       \\nb'\n"},
      {"{# def a=\"#x\", b='#y' # z #}", "decl 1,8 def 'a=\"#x\", b='#y''\n"},
      // A def body's literals have backslash escapes; other bodies' have none.
      {"{# def a='\\'#', b # z #}", "decl 1,8 def 'a='\\\\'#', b'\n"},
      {"{# css '\\'#', b # z #}", "decl 1,8 css ''\\\\''\n"},
      {"{# css a.css\n  b.css\n#}", "decl 1,8 css 'a.css\\n  b.css'\n"},
  };
  RunCases(cases, std::size(cases));
}

// ---------------------------------------------------------------------------
// Component tags

TEST(Lexer, Tags) {
  const TLexCase cases[] = {
      {"<Card>", "tag 1,0 Card ''\n"},
      {"<Card/>", "tag 1,0 Card '' /\n"},
      {"<Card />", "tag 1,0 Card '' /\n"},
      {"<Ui.Card-x>", "tag 1,0 Ui.Card-x ''\n"},
      {"<Card\n  title=\"x\"\n/>", "tag 1,0 Card '' /\n  9,15 string title '\"x\"'\n"},
      {"<Card a=\"1\"b='2' c>",
       "tag 1,0 Card ''\n  7,9 string a '\"1\"'\n  12,14 string b ''2''\n  18,0 bare c ''\n"},
      {"<Card title=\"a > b\" />", "tag 1,0 Card '' /\n  7,13 string title '\"a > b\"'\n"},
      {"<Card t=\"a\\\"{{ x }}\" />", "tag 1,0 Card '' /\n  7,9 string t '\"a\\\\\"{{ x }}\"'\n"},
      {"<Card x={{ {'k': '}}'} }} />", "tag 1,0 Card '' /\n  7,11 expr x ' {'k': '}}'} '\n"},
      {"<Card x={{- y -}}>", "tag 1,0 Card ''\n  7,11 expr x '- y -'\n"},
      {"<Card x = \"1\">", "tag 1,0 Card ''\n  7,11 string x '\"1\"'\n"},
      {"<Card :n={{ n }} @click=\"go\" $ref x.y-z>",
       "tag 1,0 Card ''\n  7,12 expr :n ' n '\n  18,25 string @click '\"go\"'\n"
       "  30,0 bare $ref ''\n  35,0 bare x.y-z ''\n"},
      {"<Card a b>", "tag 1,0 Card ''\n  7,0 bare a ''\n  9,0 bare b ''\n"},
      {"<Card {# note #} x=\"1\">", "tag 1,0 Card ''\n  18,20 string x '\"1\"'\n"},
      {"<Card a=\"1\" A=\"2\">", "tag 1,0 Card ''\n  7,9 string a '\"1\"'\n  13,15 string A '\"2\"'\n"},
      {"</Card>", "endtag 1,0 Card ''\n"},
      {"</Card >", "endtag 1,0 Card ''\n"},
      {"<A><B/></A>", "tag 1,0 A ''\ntag 4,0 B '' /\nendtag 8,0 A ''\n"},
  };
  RunCases(cases, std::size(cases));
}

// A worked template mixing every construct.
TEST(Lexer, WholeTemplate) {
  const char* src =
      "{# def title, items #}\n"
      "{# import \"./card.vt\" as Card #}\n"
      "<ul>\n"
      "{%- for it in items %}\n"
      "  <Card title={{ it }} :n=\"1\" />\n"
      "{%- endfor %}\n"
      "</ul>\n";
  const char* expected =
      "decl 1,8 def 'title, items'\n"
      "text 23,23 '\\n'\n"
      "decl 24,34 import '\"./card.vt\" as Card'\n"
      "text 56,56 '\\n<ul>\\n'\n"
      "stmt 62,70 for 'it in items' TL\n"
      "text 84,84 '\\n  '\n"
      "tag 87,0 Card '' /\n"
      "  93,101 expr title ' it '\n"
      "  108,111 string :n '\"1\"'\n"
      "text 117,117 '\\n'\n"
      "stmt 118,129 endfor '' TL\n"
      "text 131,131 '\\n</ul>'\n";
  EXPECT_EQ(expected, LexDump(src));
}

// ---------------------------------------------------------------------------
// Errors: the exact line the user sees, position included

TEST(Lexer, Errors) {
  const TLexCase cases[] = {
      // Expressions.
      {"ab\n  {{ x }", "t.vt:2:3: Unclosed `{{`"},
      {"{{ \"}}", "t.vt:1:1: Unclosed `{{`"},
      {"{{ '\\", "t.vt:1:1: Unclosed `{{`"},
      {"{{ {x} }", "t.vt:1:1: Unclosed `{{`"},
      {"x\n<Card a={{ b } />", "t.vt:2:9: Unclosed `{{`"},
      // Comments.
      {"a\n {# x", "t.vt:2:2: Unclosed `{#`"},
      {"{#}", "t.vt:1:1: Unclosed `{#`"},
      {"<Card\n  {# x>", "t.vt:2:3: Unclosed `{#`"},
      // Statements.
      {"\n\n   {% if x %", "t.vt:3:4: Unclosed `{%`"},
      {"{% x = '%}' ", "t.vt:1:1: Unclosed `{%`"},
      {"{% set x = 'abcdefgh\\", "t.vt:1:1: Unclosed `{%`"},
      {"a {% %}", "t.vt:1:3: Empty statement"},
      {"a\n{%- -%}", "t.vt:2:1: Empty statement"},
      {"{%-%}", "t.vt:1:1: Empty statement"},
      {"{% -if %}", "t.vt:1:1: Empty statement"},
      {"x\n {% raw %}a{% endraw x %}{% endrawx %}", "t.vt:2:2: Unclosed `{% raw %}`"},
      {"{% raw %}{% endraw", "t.vt:1:1: Unclosed `{% raw %}`"},
      // Tags.
      {"x\n<Card a=\"1\" ", "t.vt:2:1: Unclosed `<Card`"},
      {"<Ui.Card\n", "t.vt:1:1: Unclosed `<Ui.Card`"},
      {"<Card\n  {{ x }}>", "t.vt:2:3: Unexpected `{` in `<Card>`"},
      {"<Card / >", "t.vt:1:7: Unexpected `/` in `<Card>`"},
      {"<Card =\"1\">", "t.vt:1:7: Unexpected `=` in `<Card>`"},
      {"<Card \"1\">", "t.vt:1:7: Unexpected `\"` in `<Card>`"},
      {"<Card 1>", "t.vt:1:7: Unexpected `1` in `<Card>`"},
      {"<Card -a>", "t.vt:1:7: Unexpected `-` in `<Card>`"},
      {"<Card a=\"1\"\n  x= \t", "t.vt:2:3: Attribute `x` has no value"},
      {"<Card\n x='a\\'>", "t.vt:2:4: Unclosed string in attribute `x`"},
      {"<Card x=\"a\\", "t.vt:1:9: Unclosed string in attribute `x`"},
      {"<Card x=\"a\\N\" />", "t.vt:1:11: Invalid escape `\\N` in string"},
      {"<Card x=1>", "t.vt:1:9: Attribute `x` value must be a quoted string or {{ expr }}"},
      {"<Card x=>", "t.vt:1:9: Attribute `x` value must be a quoted string or {{ expr }}"},
      {"<Card x={y}>", "t.vt:1:9: Attribute `x` value must be a quoted string or {{ expr }}"},
      {"<Card x=\n  {", "t.vt:2:3: Attribute `x` value must be a quoted string or {{ expr }}"},
      {"<Card data-id=\"1\"\n data_id=\"2\">", "t.vt:2:2: Duplicate attribute `data_id` on `Card`"},
      {"<Card a b a>", "t.vt:1:11: Duplicate attribute `a` on `Card`"},
      {"<Card x-y={{ 1 }} x_y>", "t.vt:1:19: Duplicate attribute `x_y` on `Card`"},
      {"a\n</Card x>", "t.vt:2:1: Malformed `</Card>`"},
      {"</Card", "t.vt:1:1: Malformed `</Card>`"},
      {"</Card.x-y  \n", "t.vt:1:1: Malformed `</Card.x-y>`"},
  };
  for (const TLexCase& c : cases) EXPECT_EQ(c.Expected, LexError(c.Src)) << "source: " << c.Src;
}

// The duplicate test happens after the value is read: a bad value wins.
TEST(Lexer, DuplicateTestFollowsValue) {
  EXPECT_EQ("t.vt:1:15: Unclosed string in attribute `a`", LexError("<Card a=\"1\" a=\"2>"));
}

// Columns count bytes and only LF ends a line.
TEST(Lexer, ErrorColumnsCountBytes) {
  EXPECT_EQ("t.vt:2:5: Unclosed `{{`", LexError("a\r\n\xC3\xA9\r {{"));
}

// ---------------------------------------------------------------------------
// Scale: long inputs and many tokens stay linear and keep their positions

TEST(Lexer, ManyTokens) {
  std::string src;
  const int n = 100000;
  for (int i = 0; i < n; ++i) src += "ab{{ x }}<Card a=\"1\"/>";
  TTokenArray tokens = Lex("t.vt", src);
  ASSERT_EQ(static_cast<std::size_t>(3 * n), tokens.size());
  const TToken& last = tokens.back();
  EXPECT_EQ(tkTag, last.Kind);
  EXPECT_EQ(22 * (n - 1) + 10, last.Pos);
  ASSERT_EQ(1u, last.Attrs.size());
  EXPECT_EQ(22 * (n - 1) + 18, last.Attrs[0].ValuePos);
}

TEST(Lexer, HostileInputsFinish) {
  const std::size_t n = 1 << 20;
  // Candidate bytes that open nothing.
  std::string braces;
  for (std::size_t i = 0; i < n / 2; ++i) braces += "{x";
  EXPECT_EQ(1u, Lex("t.vt", braces).size());
  EXPECT_EQ(1u, Lex("t.vt", std::string(n, '<')).size());
  std::string names;
  for (std::size_t i = 0; i < n / 8; ++i) names += "<Abcdef!";
  EXPECT_EQ(1u, Lex("t.vt", names).size());
  // Deep brackets inside one expression, and many non-ending "{%" in a raw block.
  EXPECT_EQ(1u, Lex("t.vt", "{{" + std::string(n, '(') + "}}").size());
  std::string raw = "{% raw %}";
  for (std::size_t i = 0; i < n / 16; ++i) raw += "{% endraw x %}{%";
  raw += "{% endraw %}";
  TTokenArray tokens = Lex("t.vt", raw);
  ASSERT_EQ(1u, tokens.size());
  EXPECT_EQ(n, tokens[0].Text.size());
  // Many attributes on one tag.
  std::string tag = "<Card";
  for (std::size_t i = 0; i < n / 16; ++i) tag += " a" + std::to_string(i);
  EXPECT_EQ(n / 16, Lex("t.vt", tag + ">")[0].Attrs.size());
  // A huge tag followed by many small ones: the small ones pay nothing for it.
  std::string tags = tag + ">";
  for (std::size_t i = 0; i < n / 16; ++i) tags += "<B a b/>";
  EXPECT_EQ(n / 16 + 1, Lex("t.vt", tags).size());
  EXPECT_EQ("t.vt:1:" + std::to_string(tag.size() + 2) + ": Duplicate attribute `a1` on `Card`",
            LexError(tag + " a1>"));
}

// One token at a time: the same tokens as Lex (the payload given as
// Payload), whatever was moved out of the earlier ones (their slots are
// reused); Drain raises an error further on.
TEST(Lexer, StreamsTokensOneAtATime) {
  const std::string src =
      "{# def a #}x{{ y }}<Card k=\"v\">{% if z %}\r\n{% raw %}r{% endraw %}</Card><B a b/>{% x %}{{ z }}\n";
  TLexer lexer;
  lexer.Start("t.vt", src);
  TTokenArray streamed;
  while (TToken* token = lexer.Next()) {
    streamed.push_back(*token);
    streamed.back().Text = std::string(token->Payload);
    streamed.back().Payload = {};
    token->Text = std::string(100, 'j');  // leftovers that must not show in later tokens
    token->Payload = token->Text;
    token->Name = "leftover";
    token->Attrs.push_back(TAttr{});
    token->SelfClosing = token->TrimLeft = token->TrimRight = true;
  }
  EXPECT_EQ(nullptr, lexer.Next());
  EXPECT_EQ(LexDump(src), Dump(streamed));

  lexer.Start("t.vt", "{{ a }}\n\n{{ b");
  const TToken* first = lexer.Next();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(tkExpr, first->Kind);
  try {
    lexer.Drain();
    FAIL() << "no error";
  } catch (const ECompileError& e) {
    EXPECT_EQ("t.vt:3:1: Unclosed `{{`", e.Format());
  }
  lexer.Drain();  // after the error the run is over: nothing more to raise
}

}  // namespace
}  // namespace vantle
