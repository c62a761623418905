/*
 * Parses template sources with ParseDocument and compares a text dump of the result, or the
 * formatted ECompileError, against expected strings. DumpNode and DumpList recurse through the
 * tree, writing one indented line per node with its kind, its 1-based byte position and what that
 * kind carries, after DumpHeader has written the def, import, css and js declarations. The case
 * tables cover trees, whitespace trimming and error messages, and a recording sink must be handed
 * the same top-level nodes the tree would hold. Further tests cover the nesting limit, long
 * inputs, import lookup, node ownership and which texts are views into the source.
 */
#include "parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/errors.h"

namespace vantle {
namespace {

// Every formatted error starts with this path, and the expected messages spell "/t/a.vt" out
// literally, so changing it means changing every error case.
const char* const kFile = "/t/a.vt";

// Keeps each dumped value on one line and unambiguous: a newline becomes the two bytes
// backslash-n, and a quote or backslash gets a backslash in front. Other bytes, tabs and CR
// included, pass through unchanged. For example, the three bytes a, quote, newline come out as
// "a\"\n" in quotes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Indexes the table by the enum value, so the names must stay in the order of TNodeKind's
// enumerators, with one entry for each of the thirteen kinds; a kind added to the enum needs its
// name at the matching place here.
const char* KindName(TNodeKind kind) {
  static const char* const kNames[] = {"text",   "output", "if",   "for",       "set",     "do",  "filter",
                                       "slot",   "fill",   "component", "call", "comment", "raw"};
  return kNames[kind];
}

// Declared ahead because DumpNode recurses into DumpList for branch, body, else and fill lists,
// and DumpList calls DumpNode back.
void DumpList(const TNodeList& list, int depth, std::string& out);

// Indents two spaces per depth level, so depth 2 gives four spaces, and ends every line with a
// newline, including the last one of a dump.
void Line(int depth, const std::string& text, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += text;
  out += '\n';
}

// Prints the value exactly as stored. The expected dumps (title="Hi", n={{ n }}) show that a
// string value keeps its quotes and an expression keeps the blanks around it.
std::string AttrText(const TAttr& attr) {
  switch (attr.Kind) {
    case akBare:
      return attr.Name;
    case akString:
      return attr.Name + "=" + attr.Value;
    case akExpr:
      return attr.Name + "={{" + attr.Value + "}}";
  }
  // Only reached when Kind holds none of the three enumerators; it gives the function a return on
  // every path.
  return "?";
}

// One line per node: kind@Pos, then what the kind carries; children indented.
void DumpNode(const TNode& node, int depth, std::string& out) {
  // Pos is a 1-based byte offset into the source. In "Hello, {{ name }}!" the output node is at 8
  // because "Hello, " takes seven bytes.
  std::string head = std::string(KindName(node.Kind)) + "@" + std::to_string(node.Pos);
  switch (node.Kind) {
    case nkText:
    case nkRaw:
      head += " " + Quote(node.Text);
      break;
    case nkOutput:
    case nkSet:
    case nkDo:
    case nkFilter:
    case nkCall:
    case nkFor:
      // ExprPos is the 1-based offset of the expression's first byte after the opener, and the
      // expression keeps its blanks for output nodes. For "{% for x in xs %}" the statement name
      // ends at byte 6 and the blank at 7 is dropped, so "x in xs" is at 8.
      head += " " + Quote(node.Expr) + "@" + std::to_string(node.ExprPos);
      break;
    case nkSlot:
    case nkFill:
      head += " " + std::string(node.Name);
      break;
    case nkComponent:
      head += " " + std::string(node.Name);
      for (const TAttr& attr : node.Attrs) head += " " + AttrText(attr);
      break;
    // If and comment nodes carry nothing on their head line; the conditions of an if are printed
    // as branch lines below it.
    default:
      break;
  }
  Line(depth, head, out);
  // An empty Cond marks the else branch, so it prints as "else". Each branch line sits one level
  // under its node and the branch body two levels under it.
  for (const TBranch& branch : node.Branches) {
    Line(depth + 1, (branch.Cond.empty() ? "else" : "branch " + Quote(branch.Cond)) + "@" +
                        std::to_string(branch.CondPos), out);
    DumpList(*branch.Body, depth + 2, out);
  }
  // A for node always prints its "body" label, even for an empty loop, and returns here so its
  // Body is not printed a second time by the generic code below.
  if (node.Kind == nkFor) {
    Line(depth + 1, "body", out);
    DumpList(*node.Body, depth + 2, out);
    if (node.ElseBody != nullptr) {
      Line(depth + 1, "else", out);
      DumpList(*node.ElseBody, depth + 2, out);
    }
    return;
  }
  // A node without fills, or with an empty fill list, prints no "fills" line, which keeps dumps of
  // components without fills short.
  if (node.Fills != nullptr && node.Fills->Count() > 0) {
    Line(depth + 1, "fills", out);
    DumpList(*node.Fills, depth + 2, out);
  }
  // Only components label their body, and they do so even when it is empty, as the self-closing
  // "<Card ... />" case expects. Filter, call, slot and fill bodies sit directly one level under
  // their node.
  if (node.Body != nullptr) {
    if (node.Kind == nkComponent) Line(depth + 1, "body", out);
    DumpList(*node.Body, depth + (node.Kind == nkComponent ? 2 : 1), out);
  }
}

void DumpList(const TNodeList& list, int depth, std::string& out) {
  // Walks the list by index, in source order, so the dump order is the order the list holds.
  for (int i = 0; i < list.Count(); ++i) DumpNode(list.GetItem(i), depth, out);
}

// Kept apart from Dump so that the sink test can compare the header seen at Open with the header
// of the finished document.
std::string DumpHeader(const TDocument& doc) {
  std::string out;
  if (doc.HasDef) out += "def " + Quote(doc.DefText) + "@" + std::to_string(doc.DefPos) + "\n";
  for (const TImportDecl& import : doc.Imports) {
    out += "import " + Quote(import.Path) + " as " + import.Alias + "@" + std::to_string(import.Pos) + "\n";
  }
  for (const std::string& css : doc.Css) out += "css " + Quote(css) + "\n";
  for (const std::string& js : doc.Js) out += "js " + Quote(js) + "\n";
  return out;
}

std::string Dump(const TDocument& doc) {
  std::string out = DumpHeader(doc);
  // The header lines always come first, with the top-level nodes at depth 0 after them.
  DumpList(doc.Nodes, 0, out);
  return out;
}

// Parses without a sink. A compile error is not caught here, so a tree case that fails to parse
// fails the test with an exception.
std::string ParseDump(const std::string& source) { return Dump(*ParseDocument(kFile, source)); }

// The whole line the user sees, or "no error".
std::string ErrorOf(const std::string& source) {
  try {
    ParseDocument(kFile, source);
  } catch (const ECompileError& error) {
    return error.Format();
  }
  return "no error";
}

struct TCase {
  const char* Source;
  const char* Expected;
};

// ---------------------------------------------------------------------------
// Trees

const TCase kTreeCases[] = {
    {"", ""},
    {"plain text\n", "text@1 \"plain text\"\n"},
    {"Hello, {{ name }}!",
     "text@1 \"Hello, \"\n"
     "output@8 \" name \"@10\n"
     "text@18 \"!\"\n"},
    {"{% if a %}x{% elif b %}y{% else %}z{% endif %}",
     "if@1\n"
     "  branch \"a\"@7\n"
     "    text@11 \"x\"\n"
     "  branch \"b\"@20\n"
     "    text@24 \"y\"\n"
     "  else@33\n"
     "    text@35 \"z\"\n"},
    // The statement name stops at the first byte outside its class.
    {"{% if(x) %}{% endif junk %}", "if@1\n  branch \"(x)\"@6\n"},
    {"{% for x in xs %}a{% else %}b{% endfor %}",
     "for@1 \"x in xs\"@8\n"
     "  body\n"
     "    text@18 \"a\"\n"
     "  else\n"
     "    text@29 \"b\"\n"},
    {"{% for x in xs %}{% endfor %}", "for@1 \"x in xs\"@8\n  body\n"},
    {"{% set x = 1 %}{% do items.append(1) %}",
     "set@1 \"x = 1\"@8\n"
     "do@16 \"items.append(1)\"@22\n"},
    {"{% filter upper %}Hi{% endfilter %}{% call f %}b{% endcall %}",
     "filter@1 \"upper\"@11\n"
     "  text@19 \"Hi\"\n"
     "call@36 \"f\"@44\n"
     "  text@48 \"b\"\n"},
    {"{% slot header %}none{% endslot %}{% slot s1 %}{% endslot %}",
     "slot@1 header\n"
     "  text@18 \"none\"\n"
     "slot@35 s1\n"},
    {"<Card title=\"Hi\" n={{ n }} wide />",
     "component@1 Card title=\"Hi\" n={{ n }} wide\n"
     "  body\n"},
    {"<Card>{% fill title %}T{% endfill %}B</Card>",
     "component@1 Card\n"
     "  fills\n"
     "    fill@7 title\n"
     "      text@23 \"T\"\n"
     "  body\n"
     "    text@37 \"B\"\n"},
    // Close tags pair from the inside out.
    {"<A><A>in</A>out</A>",
     "component@1 A\n"
     "  body\n"
     "    component@4 A\n"
     "      body\n"
     "        text@7 \"in\"\n"
     "    text@13 \"out\"\n"},
    {"<Card>\n\nHello\n\n</Card>", "component@1 Card\n  body\n    text@7 \"Hello\"\n"},
    {"a{# note #}b{% raw %}{{ x }}{% endraw %}",
     "text@1 \"a\"\n"
     "comment@2\n"
     "text@12 \"b\"\n"
     "raw@13 \"{{ x }}\"\n"},
    {"{# def a, b=1 #}\n{# import \"card.vt\" as Card #}\n{# css \"a.css\", 'b.css' #}\n"
     "{# css c.css #}{# js \"/static/\" #}\nx",
     "def \"a, b=1\"@8\n"
     "import \"card.vt\" as Card@18\n"
     "css \"a.css\"\n"
     "css \"b.css\"\n"
     "css \"c.css\"\n"
     "js \"/static\"\n"
     "comment@1\n"
     "text@17 \"\\n\"\n"
     "comment@18\n"
     "text@48 \"\\n\"\n"
     "comment@49\n"
     "text@75 \"\\n\"\n"
     "comment@76\n"
     "comment@91\n"
     "text@110 \"\\nx\"\n"},
    {"{# import \"card.vt\"as Card # main card\n#}{# import 'x\\y.vt' as CARD #}",
     "import \"card.vt\" as Card@1\n"
     "import \"x\\\\y.vt\" as CARD@42\n"
     "comment@1\n"
     "comment@42\n"},
    // A declaration without a body is a comment and does not count.
    {"{# def #}{# def a #}", "def \"a\"@17\ncomment@1\ncomment@10\n"},
};

// The source is streamed after each mismatch, so a failure shows which case it came from.
TEST(ParserTest, Trees) {
  for (const TCase& c : kTreeCases) EXPECT_EQ(c.Expected, ParseDump(c.Source)) << c.Source;
}

// ---------------------------------------------------------------------------
// Whitespace control

const TCase kTrimCases[] = {
    {"a {{- x -}} b", "text@1 \"a\"\noutput@3 \" x \"@6\ntext@12 \"b\"\n"},
    // The comment node stops the walk: the blank after `a` stays.
    {"a {# c #} {{- x }}", "text@1 \"a \"\ncomment@3\ntext@10 \"\"\noutput@11 \" x \"@14\n"},
    {"{% if a -%}\n  x\n{%- endif %}\n", "if@1\n  branch \"a\"@7\n    text@12 \"x\"\ntext@29 \"\"\n"},
    {"{#- def a -#}\n\nx", "def \"a\"@9\ncomment@1\ntext@14 \"x\"\n"},
    {"a\n{%- set x = 1 -%}\nb", "text@1 \"a\"\nset@3 \"x = 1\"@11\ntext@20 \"b\"\n"},
    // Trimming runs on through emptied text nodes but stops at other kinds.
    {"x {%- raw %} r {% endraw %}", "text@1 \"x\"\nraw@3 \" r \"\n"},
    {"{% raw -%} r {%- endraw -%} y", "raw@1 \"r\"\ntext@28 \"y\"\n"},
    {"{% for x in y %} a {%- else -%} b {%- endfor -%} c",
     "for@1 \"x in y\"@8\n"
     "  body\n"
     "    text@17 \" a\"\n"
     "  else\n"
     "    text@32 \"b\"\n"
     "text@49 \"c\"\n"},
    {"p {%- filter f -%} q {%- endfilter -%} r",
     "text@1 \"p\"\nfilter@3 \"f\"@14\n  text@19 \"q\"\ntext@39 \"r\"\n"},
    {"{% if a %} x {%- elif b -%} y {% else -%} z {%- endif %} w",
     "if@1\n"
     "  branch \"a\"@7\n"
     "    text@11 \" x\"\n"
     "  branch \"b\"@23\n"
     "    text@28 \"y \"\n"
     "  else@39\n"
     "    text@42 \"z\"\n"
     "text@57 \" w\"\n"},
    // A fill's own flags never reach its neighbours; its body is trimmed by its markers.
    {"<Card> a {%- fill t -%} x {%- endfill -%} b </Card>",
     "component@1 Card\n"
     "  fills\n"
     "    fill@10 t\n"
     "      text@24 \"x\"\n"
     "  body\n"
     "    text@7 \"a \"\n"
     "    text@42 \" b\"\n"},
    // Text emptied by trimming stays in the list.
    {"x {{- y -}} \n {{- z }}", "text@1 \"x\"\noutput@3 \" y \"@6\ntext@12 \"\"\noutput@15 \" z \"@18\n"},
};

// The trimming cases run through the same dump, so their expected strings show exactly which
// blanks each marker removed.
TEST(ParserTest, WhitespaceControl) {
  for (const TCase& c : kTrimCases) EXPECT_EQ(c.Expected, ParseDump(c.Source)) << c.Source;
}

// ---------------------------------------------------------------------------
// Top-level nodes handed to a sink while the parse goes on

// Collects what it is handed; `accept` decides whether it opens.
class TRecordingSink : public TNodeSink {
 public:
  // Accept is returned from every Open call and decides whether the parser hands nodes to the sink
  // or keeps them itself.
  explicit TRecordingSink(bool accept) : Accept(accept) {}
  bool Open(const TDocument& doc) override {
    // Snapshots the header at the moment of opening, so the test can check that no declaration is
    // added after the sink has opened.
    HeaderAtOpen = DumpHeader(doc);
    return Accept;
  }
  // Takes ownership of each node and appends it in the order it arrives.
  void Take(std::unique_ptr<TNode> node) override { Taken.Add(std::move(node)); }

  bool Accept;
  // Keeps this text when Open is never called, which would make the header comparison fail.
  std::string HeaderAtOpen = "not opened";
  TNodeList Taken;
};

// A sink takes the very nodes the tree would hold, whitespace control
// included, and opens only once the header is whole; one that declines
// leaves the tree whole.
TEST(ParserTest, SinkTakesTheTopLevelAsTheTreeHoldsIt) {
  // Every tree and trim case is run again, plus two sources whose header declarations are mixed
  // with trimmed comments and blank text.
  std::vector<std::string> sources;
  for (const TCase& c : kTreeCases) sources.push_back(c.Source);
  for (const TCase& c : kTrimCases) sources.push_back(c.Source);
  sources.push_back("{# def a #} \n{#- c -#}\n{# import \"x.vt\" as X #} y {{- a }}");
  sources.push_back("{# css a.css #}\n  \n");
  for (const std::string& source : sources) {
    // The sinkless parse is the reference the streamed nodes must reproduce.
    const std::string expected = ParseDump(source);
    TRecordingSink sink(true);
    auto doc = ParseDocument(kFile, source, &sink);
    // An accepting sink is handed every top-level node, so none remains in the document.
    EXPECT_EQ(0, doc->Nodes.Count()) << source;
    EXPECT_EQ(DumpHeader(*doc), sink.HeaderAtOpen) << source;
    // Putting the taken nodes back into the document must give a dump identical to the sinkless
    // one, down to positions and trimmed text.
    doc->Nodes = std::move(sink.Taken);
    EXPECT_EQ(expected, Dump(*doc)) << source;

    TRecordingSink declining(false);
    // A sink that declines at Open must leave the parse unchanged and must never be handed a node.
    EXPECT_EQ(expected, Dump(*ParseDocument(kFile, source, &declining))) << source;
    EXPECT_EQ(0, declining.Taken.Count()) << source;
  }
}

// ---------------------------------------------------------------------------
// Errors: every message with its position

const TCase kErrorCases[] = {
    {"ab{{ }}", "/t/a.vt:1:3: Empty `{{ }}`"},
    {"{{-  -}}", "/t/a.vt:1:1: Empty `{{ }}`"},
    {"x</Card>", "/t/a.vt:1:2: Unexpected `</Card>`"},
    {"<Card>{% if a %}</Card>{% endif %}", "/t/a.vt:1:17: Unexpected `</Card>`"},
    {"x{% import \"a.vt\" as A %}",
     "/t/a.vt:1:2: Declarations are comments, as in Vt: write `{# import ... #}` at the top of the file"},
    {"{% def a %}", "/t/a.vt:1:1: Declarations are comments, as in Vt: write `{# def ... #}` at the top of the file"},
    {"\n {% set x %}", "/t/a.vt:2:2: vantle only supports `{% set name = value %}`"},
    {"{% do  %}", "/t/a.vt:1:1: `{% do %}` needs an expression"},
    {"{% filter %}{% endfilter %}", "/t/a.vt:1:1: `{% filter %}` needs a filter name"},
    {"{% call %}", "/t/a.vt:1:1: `{% call %}` needs something to call"},
    {"{% call(user) f %}{% endcall %}",
     "/t/a.vt:1:8: vantle `{% call %}` takes no caller arguments: it calls a variable with the rendered "
     "body, like `{% filter %}`"},
    {"{% call  (user) f %}",
     "/t/a.vt:1:10: vantle `{% call %}` takes no caller arguments: it calls a variable with the rendered "
     "body, like `{% filter %}`"},
    {"{% fill t %}{% endfill %}", "/t/a.vt:1:1: `{% fill %}` is only allowed directly inside a component tag"},
    {"<Card>{% if a %}{% fill t %}{% endfill %}{% endif %}</Card>",
     "/t/a.vt:1:17: `{% fill %}` is only allowed directly inside a component tag"},
    {"<Card>{% fill a %}{% fill b %}{% endfill %}{% endfill %}</Card>",
     "/t/a.vt:1:19: `{% fill %}` is only allowed directly inside a component tag"},
    {"{% endif %}", "/t/a.vt:1:1: Unexpected `{% endif %}`"},
    {"{% if a %}{% else %}{% else %}{% endif %}", "/t/a.vt:1:21: Unexpected `{% else %}`"},
    {"{% if a %}{% else %}{% elif b %}{% endif %}", "/t/a.vt:1:21: Unexpected `{% elif %}`"},
    {"{% for x in y %}{% endif %}", "/t/a.vt:1:17: Unexpected `{% endif %}`"},
    {"{% slot s %}{% endfill %}", "/t/a.vt:1:13: Unexpected `{% endfill %}`"},
    {"{% endraw %}", "/t/a.vt:1:1: `{% endraw %}` is not supported by vantle"},
    {"{% macro m() %}", "/t/a.vt:1:1: `{% macro %}` is not supported by vantle"},
    {"{% with %}", "/t/a.vt:1:1: `{% with %}` is not supported by vantle"},
    {"{% foo %}", "/t/a.vt:1:1: Unknown statement `{% foo %}`"},
    {"{% IF x %}", "/t/a.vt:1:1: Unknown statement `{% IF %}`"},
    {"x<Card>", "/t/a.vt:1:2: Unclosed `<Card>`"},
    {"<Card><Card></Card>", "/t/a.vt:1:1: Unclosed `<Card>`"},
    {"<Card>{% if a %}", "/t/a.vt:1:7: Unclosed block: expected `{% endif %}` before the end of the file"},
    {"{% if a %}", "/t/a.vt:1:1: Unclosed block: expected `{% endif %}` before the end of the file"},
    {"{% if a %}{% elif b %}\n", "/t/a.vt:1:11: Unclosed block: expected `{% endif %}` before the end of the file"},
    {"{% if a %}{% else %}", "/t/a.vt:1:11: Unclosed block: expected `{% endif %}` before the end of the file"},
    {"{% for x in y %}", "/t/a.vt:1:1: Unclosed block: expected `{% endfor %}` before the end of the file"},
    {"{% for x in y %}{% else %}", "/t/a.vt:1:17: Unclosed block: expected `{% endfor %}` before the end of the file"},
    {"{% filter f %}", "/t/a.vt:1:1: Unclosed block: expected `{% endfilter %}` before the end of the file"},
    {"{% call f %}", "/t/a.vt:1:1: Unclosed block: expected `{% endcall %}` before the end of the file"},
    {"{% slot s %}", "/t/a.vt:1:1: Unclosed block: expected `{% endslot %}` before the end of the file"},
    {"<C>{% fill s %}</C>", "/t/a.vt:1:16: Unexpected `</C>`"},
    {"<C>{% fill s %}", "/t/a.vt:1:4: Unclosed block: expected `{% endfill %}` before the end of the file"},
    {"{% if  %}", "/t/a.vt:1:1: `{% if %}` needs a condition"},
    {"{% if a %}{% elif %}{% endif %}", "/t/a.vt:1:11: `{% elif %}` needs a condition"},
    {"{% slot %}", "/t/a.vt:1:1: `{% slot %}` needs a name"},
    {"<C>{% fill  %}{% endfill %}</C>", "/t/a.vt:1:4: `{% fill %}` needs a name"},
    {"{% slot \"title\" %}", "/t/a.vt:1:9: Invalid name `\"title\"` in `{% slot %}`"},
    {"<C>{% fill a-b %}{% endfill %}</C>", "/t/a.vt:1:13: Invalid name `a-b` in `{% fill %}`"},
    // The position is the offending byte even when the trim dropped a vertical tab first.
    {"{% slot \vx-y %}", "/t/a.vt:1:11: Invalid name `x-y` in `{% slot %}`"},
    // Header declarations.
    {"{# def a #}\n{# def b #}", "/t/a.vt:2:1: Duplicate `{# def #}`"},
    {"{# import card.vt as Card #}", "/t/a.vt:1:11: Expected `{# import \"path.vt\" as Name #}`"},
    {"{# import \"\" as Card #}", "/t/a.vt:1:11: Expected `{# import \"path.vt\" as Name #}`"},
    {"{#  import  'card.vt as Card #}", "/t/a.vt:1:13: Expected `{# import \"path.vt\" as Name #}`"},
    {"{# import \"card.vt\" sa Card #}", "/t/a.vt:1:21: Expected `as` after the import path"},
    {"{# import \"card.vt\" #}", "/t/a.vt:1:20: Expected `as` after the import path"},
    {"{# import \"card.vt\" a #}", "/t/a.vt:1:21: Expected `as` after the import path"},
    {"{# import \"card.vt\" asCard #}", "/t/a.vt:1:23: Expected a name after `as`"},
    {"{# import \"card.vt\" as #}", "/t/a.vt:1:23: Expected a name after `as`"},
    {"{# import \"card.vt\" as card #}", "/t/a.vt:1:24: Import alias must start with an uppercase letter"},
    {"{# import \"card.vt\" as Card x #}", "/t/a.vt:1:28: Unexpected text after the import alias"},
    {"{# import \"card.vt\" as Card!x #}", "/t/a.vt:1:28: Unexpected text after the import alias"},
    {"{# import \"a.vt\" as Card #}\n{# import \"b.vt\" as Card #}",
     "/t/a.vt:2:1: Duplicate import alias `Card`"},
};

// Each case checks both the message and its line and column, where the column counts bytes from
// the start of the line.
TEST(ParserTest, Errors) {
  for (const TCase& c : kErrorCases) EXPECT_EQ(c.Expected, ErrorOf(c.Source)) << c.Source;
}

TEST(ParserTest, LexerErrorsPassThrough) {
  EXPECT_EQ("/t/a.vt:2:1: Unclosed `{{`", ErrorOf("a\n{{ x"));
}

// Tokens are parsed as they are lexed, yet a lexical error later in the file
// still wins over a parse error met before it.
TEST(ParserTest, LexerErrorsWinOverEarlierParseErrors) {
  // The first three cases each hold a parse error that comes before a lexical error, and the
  // lexical error is the one reported. The last case has a parse error and no lexical error, so
  // the parse error stands.
  const TCase cases[] = {
      {"{% endif %}\n{{ x", "/t/a.vt:2:1: Unclosed `{{`"},
      {"{% if a %}{% endfor %}{% if b %}\n<Card x=1>", "/t/a.vt:2:9: Attribute `x` value must be a quoted string or {{ expr }}"},
      {"{% if a %}\n{# open", "/t/a.vt:2:1: Unclosed `{#`"},
      {"</Card>{{ x }}", "/t/a.vt:1:1: Unexpected `</Card>`"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Expected, ErrorOf(c.Source)) << c.Source;
}

// ---------------------------------------------------------------------------
// Nesting limit

std::string Nested(const std::string& open, const std::string& close, int levels) {
  // All openers come first and then all closers; Nested("<A>", "</A>", 2) gives "<A><A></A></A>".
  // An empty close string leaves every block unclosed.
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

// The message spells 256 out, so these expectations hold only while kMaxNestingDepth is 256.
std::string TooDeep(int line, int col) {
  return "/t/a.vt:" + std::to_string(line) + ":" + std::to_string(col) +
         ": Too deeply nested: blocks and tags may nest at most 256 levels";
}

TEST(ParserTest, NestingUpToTheLimitParses) {
  // Exactly the limit must parse, for statement blocks and for component tags alike.
  EXPECT_EQ("no error", ErrorOf(Nested("{% if a %}", "{% endif %}", kMaxNestingDepth)));
  EXPECT_EQ("no error", ErrorOf(Nested("<A>", "</A>", kMaxNestingDepth)));
  // Branches of one if share its level.
  EXPECT_EQ("no error", ErrorOf(Nested("{% if a %}{% else %}", "{% endif %}", kMaxNestingDepth)));
}

TEST(ParserTest, NestingBeyondTheLimitFailsAtTheConstruct) {
  // One level past the limit, so the 257th opener is the one that fails.
  const int levels = kMaxNestingDepth + 1;
  // Ten bytes, so the 257th "{% if a %}" starts at column 256 * 10 + 1 = 2561.
  const int ifLen = static_cast<int>(std::string("{% if a %}").size());
  // The error points at the first byte of the opener that goes too deep. In the mixed case below,
  // each "for" and "filter" opener starts its own line, so opener k is on line k and the 257th
  // fails at 257:1.
  EXPECT_EQ(TooDeep(1, kMaxNestingDepth * ifLen + 1), ErrorOf(Nested("{% if a %}", "{% endif %}", levels)));
  // "<A>" is three bytes, which puts the error at column 769. In the fill case, each "<A>{% fill f
  // %}" pair is 15 bytes and takes two levels, so 128 pairs use all 256 levels and the 129th <A>
  // fails at column 128 * 15 + 1 = 1921.
  EXPECT_EQ(TooDeep(1, kMaxNestingDepth * 3 + 1), ErrorOf(Nested("<A>", "</A>", levels)));
  // A fill is a level inside its tag: tag, fill, tag, fill, ...
  EXPECT_EQ(TooDeep(1, kMaxNestingDepth / 2 * 15 + 1),
            ErrorOf(Nested("<A>{% fill f %}", "{% endfill %}</A>", kMaxNestingDepth / 2 + 1)));
  // Mixed constructs on separate lines.
  EXPECT_EQ(TooDeep(257, 1), ErrorOf(Nested("{% for x in y %}\n{% filter f %}\n", "", levels / 2 + 1)));
}

TEST(ParserTest, HostileNestingIsAnErrorNotACrash) {
  // 200000 openers that are never closed: the error must come at the 257th opener, long before the
  // end of the file is reached.
  const int levels = 200000;
  EXPECT_EQ(TooDeep(1, kMaxNestingDepth * 10 + 1), ErrorOf(Nested("{% if a %}", "", levels)));
  EXPECT_EQ(TooDeep(1, kMaxNestingDepth * 3 + 1), ErrorOf(Nested("<A>", "", levels)));
}

// ---------------------------------------------------------------------------
// Long inputs stay linear

TEST(ParserTest, LongElifChain) {
  // Each of the 100000 elif branches holds a text node, all within the one if node.
  const int branches = 100000;
  std::string source = "{% if a %}";
  for (int i = 0; i < branches; ++i) source += "{% elif b %}x";
  source += "{% else %}{% endif %}";
  const auto doc = ParseDocument(kFile, source);
  ASSERT_EQ(1, doc->Nodes.Count());
  // The branch count is the if branch, every elif branch and the else branch, hence branches + 2.
  EXPECT_EQ(static_cast<size_t>(branches + 2), doc->Nodes.GetItem(0).Branches.size());
}

TEST(ParserTest, ManyImports) {
  const int imports = 100000;
  std::string source;
  // The aliases C0, C1 and so on are all distinct and each sits on its own line.
  for (int i = 0; i < imports; ++i) source += "{# import \"c.vt\" as C" + std::to_string(i) + " #}\n";
  const auto doc = ParseDocument(kFile, source);
  ASSERT_EQ(static_cast<size_t>(imports), doc->Imports.size());
  // FindImport returns the index of the declaration in Imports, so the last alias maps to imports
  // - 1.
  EXPECT_EQ(imports - 1, doc->FindImport("C" + std::to_string(imports - 1)));
  // The duplicate goes on line imports + 1 after the final newline, and the error is reported at
  // its first column.
  source += "{# import \"d.vt\" as C77 #}";
  const int line = imports + 1;
  EXPECT_EQ("/t/a.vt:" + std::to_string(line) + ":1: Duplicate import alias `C77`", ErrorOf(source));
}

// ---------------------------------------------------------------------------
// Tree operations

TEST(ParserTest, HasContent) {
  // An empty list has no content.
  EXPECT_FALSE(TNodeList().HasContent());
  // Whitespace-only text emptied by the component trim has no content.
  auto doc = ParseDocument(kFile, "<Card>\n  \n</Card><Card>{# c #}</Card><Card> x </Card>");
  EXPECT_FALSE(doc->Nodes.GetItem(0).Body->HasContent());
  EXPECT_EQ(1, doc->Nodes.GetItem(0).Body->Count());
  EXPECT_TRUE(doc->Nodes.GetItem(1).Body->HasContent());
  EXPECT_TRUE(doc->Nodes.GetItem(2).Body->HasContent());
}

// A short header is scanned, a longer one hashed: both ways alike.
TEST(ParserTest, FindImportIsExact) {
  // Zero fillers keeps the header short; kScannedImports fillers add to the two named imports to
  // push it past that count. The same lookups must then give the same answers either way.
  for (const size_t fillers : {size_t{0}, TDocument::kScannedImports}) {
    SCOPED_TRACE(fillers);
    std::string source = "{# import \"a.vt\" as Card #}{# import \"b.vt\" as CARD #}";
    for (size_t i = 0; i < fillers; ++i) source += "{# import \"f.vt\" as F" + std::to_string(i) + " #}";
    auto doc = ParseDocument(kFile, source);
    EXPECT_EQ(0, doc->FindImport("Card"));
    EXPECT_EQ(1, doc->FindImport("CARD"));
    // Lookup is case-sensitive: "Card", "CARD" and "card" are three different aliases.
    EXPECT_EQ(-1, doc->FindImport("card"));
    // Entries added directly are found too; the first of equal aliases wins.
    const int other = static_cast<int>(doc->Imports.size());
    // Pushed straight into Imports, so the parser's duplicate-alias check never sees these
    // entries.
    doc->Imports.push_back(TImportDecl{"c.vt", "Other", 99});
    doc->Imports.push_back(TImportDecl{"d.vt", "Card", 100});
    EXPECT_EQ(other, doc->FindImport("Other"));
    // With "Card" now at index 0 and again at the end, the lower index is returned.
    EXPECT_EQ(0, doc->FindImport("Card"));
  }
  // A default document has no imports, so every lookup gives -1.
  EXPECT_EQ(-1, TDocument().FindImport("Card"));
}

TEST(ParserTest, NodeListAddCounts) {
  TNodeList list;
  // Add returns the list's count after the append, starting at 1 for an empty list.
  EXPECT_EQ(1, list.Add(std::make_unique<TNode>(nkText, 1)));
  EXPECT_EQ(2, list.Add(std::make_unique<TNode>(nkComment, 5)));
  EXPECT_EQ(nkComment, list.GetItem(1).Kind);
  EXPECT_EQ(5, list.GetItem(1).Pos);
}

TEST(ParserTest, TreeOwnsEverything) {
  // Fills, several branches and else lists, destroyed with the document
  // (run under the sanitizer build to check each node is released once).
  auto doc = ParseDocument(kFile,
                           "<A x=\"1\">{% fill f %}{% if a %}1{% elif b %}2{% else %}3{% endif %}{% endfill %}"
                           "{% for x in y %}<B/>{% else %}{% slot s %}s{% endslot %}{% endfor %}</A>");
  const TNode& tag = doc->Nodes.GetItem(0);
  ASSERT_EQ(1, tag.Fills->Count());
  // The if, elif and else arms make three branches.
  EXPECT_EQ(3u, tag.Fills->GetItem(0).Body->GetItem(0).Branches.size());
  // The component body starts with the for node, and its else list must be set.
  ASSERT_NE(nullptr, tag.Body->GetItem(0).ElseBody);
  doc.reset();
}

// Unchanged texts of the tree are views into the document's source; the
// transformed ones (newlines normalised, raw content trimmed) are kept by
// the document.
TEST(ParserTest, TreeTextsAreSlicesOfTheSourceUnlessTransformed) {
  // The six top-level nodes are "a", the output, "b\r\nc" text, the raw node, the Card component
  // and the final newline text.
  auto doc = ParseDocument(kFile, "a{{ x }}b\r\nc{% raw -%} r {% endraw %}<Card>{% if y %}{% endif %}</Card>\n");
  // True when every byte of the view lies inside doc->Source's own buffer, meaning the view points
  // into the source rather than at a copy.
  const auto inSource = [&](std::string_view text) {
    return text.data() >= doc->Source.data() && text.data() + text.size() <= doc->Source.data() + doc->Source.size();
  };
  ASSERT_EQ(6, doc->Nodes.Count());  // the last is the text before the final line feed
  EXPECT_TRUE(inSource(doc->Nodes.GetItem(0).Text));   // "a"
  EXPECT_TRUE(inSource(doc->Nodes.GetItem(1).Expr));   // " x "
  EXPECT_EQ("b\nc", doc->Nodes.GetItem(2).Text);       // CR LF normalised: a copy
  EXPECT_FALSE(inSource(doc->Nodes.GetItem(2).Text));
  EXPECT_EQ("r ", doc->Nodes.GetItem(3).Text);          // trimmed raw content: a copy
  EXPECT_FALSE(inSource(doc->Nodes.GetItem(3).Text));
  const TNode& tag = doc->Nodes.GetItem(4);
  EXPECT_TRUE(inSource(tag.Name));
  EXPECT_TRUE(inSource(tag.Body->GetItem(0).Branches[0].Cond));
  // Storage holds exactly the two copies checked above: the normalised text and the trimmed raw
  // content.
  EXPECT_EQ(2u, doc->Storage.size());
}

TEST(ParserTest, KeepViewsTheSourceOrCopies) {
  TDocument doc;
  doc.Source = "hello world";
  // The position is 1-based: 7 points at offset 6, where "world" matches the source, so the
  // returned view starts there.
  EXPECT_EQ(doc.Source.data() + 6, doc.Keep("world", 7).data());
  // At position 1 the source reads "hello", so the text is copied instead.
  EXPECT_EQ("world", doc.Keep("world", 1));         // not there: copied
  // Six bytes from offset 6 would run past the 11-byte source, so the text is copied.
  EXPECT_EQ("worlds", doc.Keep("worlds", 7));       // runs past the end: copied
  EXPECT_EQ("x", doc.Keep("x"));                    // no position: copied
  // The three copies made above are each kept in Storage.
  EXPECT_EQ(3u, doc.Storage.size());
}

TEST(ParserTest, SplitFileList) {
  // Each expected string is the list joined with "|" after every item. The cases show that blanks
  // split only unquoted lists, commas split even inside quotes, quotes and a trailing slash are
  // stripped, and empty items are dropped.
  const TCase cases[] = {
      {"\"a.css\", 'b.css'", "a.css|b.css|"},
      {"a.css b.css", "a.css b.css|"},
      {"\"/static/\"", "/static|"},
      {"\"a,b.css\"", "a|b.css|"},
      {", , ", ""},
      {"'\"x\"'/, //", "x|"},
  };
  for (const TCase& c : cases) {
    std::string joined;
    for (const std::string& file : SplitFileList(c.Source)) joined += file + "|";
    EXPECT_EQ(c.Expected, joined) << c.Source;
  }
}

}  // namespace
}  // namespace vantle
