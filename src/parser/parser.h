// The document tree of one template and the parser that builds it from the
// lexer's tokens: header declarations, nested blocks, component tags with
// their fills, and the whitespace-control pass.
//
// Ownership: a TDocument owns its source text and its node tree; a node list
// owns its nodes; a node owns its Body, ElseBody, Fills and branch bodies.
// Destroying a document releases every node exactly once. Every position in
// the tree is a 1-based byte offset into TDocument::Source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lexer/lexer.h"
#include "util/util.h"

namespace vantle {

enum TNodeKind : int32_t {
  nkText = 0,        // literal text
  nkOutput = 1,      // {{ expression }}
  nkIf = 2,          // {% if %} ... {% elif %} ... {% else %} ... {% endif %}
  nkFor = 3,         // {% for %} ... {% else %} ... {% endfor %}
  nkSet = 4,         // {% set name = value %}
  nkDo = 5,          // {% do expression %}
  nkFilter = 6,      // {% filter ... %} ... {% endfilter %}
  nkSlot = 7,        // {% slot name %} ... {% endslot %}
  nkFill = 8,        // {% fill name %} ... {% endfill %}, directly inside a tag
  nkComponent = 9,   // <Name ...>...</Name> or <Name .../>
  nkCall = 10,       // {% call ... %} ... {% endcall %}
  nkComment = 11,    // a comment or header declaration; no output
  nkRaw = 12,        // content of {% raw %} ... {% endraw %}
};

class TNode;

// An ordered list of nodes that owns them.
class TNodeList {
 public:
  // Appends `node`, taking ownership; returns the new count.
  int Add(std::unique_ptr<TNode> node);
  // The node at 0-based `index`; callers keep it within 0..Count()-1.
  TNode& GetItem(int index) const { return *Items[static_cast<size_t>(index)]; }
  int Count() const { return static_cast<int>(Items.size()); }
  // True unless every node is an nkText with empty Text (or there are none).
  bool HasContent() const;

  std::vector<std::unique_ptr<TNode>> Items;
  bool TrimStart = false;  // whitespace control: trim the start of the first text
  bool TrimEnd = false;    // whitespace control: trim the end of the last text
};

// One branch of an nkIf; an empty Cond marks the else branch (always last).
struct TBranch {
  std::string Cond;
  int32_t CondPos = 0;
  std::unique_ptr<TNodeList> Body;
};

// One node of the tree. Which fields a kind uses is listed beside TNodeKind's
// constructs; every other field stays empty, absent or false.
class TNode {
 public:
  TNode(TNodeKind kind, int32_t pos) : Kind(kind), Pos(pos) {}

  TNodeKind Kind;
  int32_t Pos;                          // the opening token's position
  std::string Text;                     // nkText, nkRaw
  std::string Expr;                     // expression or statement head, as written
  int32_t ExprPos = 0;                  // position of Expr's first byte
  std::string Name;                     // tag, slot or fill name
  std::unique_ptr<TNodeList> Body;      // block, fill, slot or component content
  std::unique_ptr<TNodeList> ElseBody;  // {% else %} part of a for loop
  std::vector<TBranch> Branches;        // nkIf branches in source order
  TAttrArray Attrs;                     // nkComponent attributes, as lexed
  std::unique_ptr<TNodeList> Fills;     // nkComponent: its nkFill nodes
  bool TrimLeft = false;                // trim the end of the text before this node
  bool TrimRight = false;               // trim the start of the text after this node
};

// One {# import "path" as Alias #} declaration.
struct TImportDecl {
  std::string Path;   // as written between the quotes
  std::string Alias;  // the name after `as`
  int32_t Pos = 0;    // the `{` of the declaration's `{#`
};

// A parsed template: header data and the node tree.
class TDocument {
 public:
  // 0-based index of the first import whose Alias equals `alias` exactly, or -1.
  // Hashed, so checking every import of a long header stays linear.
  int FindImport(std::string_view alias) const;

  std::string FileName;  // as given to ParseDocument; used in every later error
  std::string Source;    // the complete raw text; every position points into it
  std::string DefText;   // body of {# def ... #}; empty when there is none
  int32_t DefPos = 0;    // position of DefText's first byte
  bool HasDef = false;
  std::vector<TImportDecl> Imports;  // source order; aliases unique
  TStringArray Css;
  TStringArray Js;
  TNodeList Nodes;  // top-level nodes

 private:
  struct TAliasHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  // Alias -> index of its first entry in Imports; entries appended since the
  // last lookup are indexed on the next one.
  mutable std::unordered_map<std::string, int, TAliasHash, std::equal_to<>> ImportIndex;
  mutable size_t IndexedImports = 0;
};

// Lexes and parses one template. The document belongs to the caller. Raises
// ECompileError at the first problem.
std::unique_ptr<TDocument> ParseDocument(std::string fileName, std::string source);

// The file names of a css or js declaration body: split at commas, trimmed,
// leading quotes and trailing quotes and slashes removed, empty ones dropped.
TStringArray SplitFileList(std::string_view text);

// Blocks and tags nest by recursion in the parser, the whitespace pass, the
// generator and the tree's destructors, so nesting is capped to keep every
// stage far from the end of the stack. Python itself refuses more than 100
// levels of indentation, and every if, for, slot and fill indents the
// generated code, so no deeper template could run anyway; the cap leaves
// room beyond that for filter, call and component buffers, which stay flat.
inline constexpr int kMaxNestingDepth = 256;

// The state of one parse; lives only during ParseDocument.
class TParser {
 public:
  // The whole parse: lex, build the tree, apply whitespace control.
  std::unique_ptr<TDocument> Run(std::string fileName, std::string source);

  // Raises ECompileError at `pos` of the document's source; never returns.
  [[noreturn]] void Fail(int32_t pos, const std::string& msg) const;

  // Parses nodes until a statement named in `terminators`, a close tag named
  // `closeTag` (empty: none) or the end of the tokens; neither terminator is
  // consumed. `component` is the tag whose body this is (fills go to it), or
  // null. `startPos` is reported when the tokens end before a terminator.
  std::unique_ptr<TNodeList> ParseNodes(std::span<const std::string_view> terminators,
                                        std::string_view closeTag, TNode* component,
                                        int32_t startPos);
  // Builds the node of a statement or open tag whose token was just consumed.
  std::unique_ptr<TNode> ParseIf(TToken& token);
  std::unique_ptr<TNode> ParseFor(TToken& token);
  std::unique_ptr<TNode> ParseComponent(TToken& token);
  // Consumes the end statement of a simple block; moves the trim flags.
  void CloseBlock(TNode& node, const TToken& openToken);
  // The validated name argument of slot and fill.
  std::string ParseStmtName(const TToken& token) const;
  // Records one header declaration in the document.
  void ParseHeader(TToken& token);

  std::unique_ptr<TDocument> Doc;
  TTokenArray Tokens;
  int32_t Index = 0;

 private:
  void ParseStatement(TToken& token, TNodeList& list, TNode* component);
  void ParseImport(const TToken& token);
  // Parses the body of a filter, call, slot or fill node up to its end
  // statement and closes it.
  std::unique_ptr<TNode> ParseBlock(std::unique_ptr<TNode> node, const TToken& openToken,
                                    std::span<const std::string_view> terminators);
  // Parses a nested body, counting one nesting level for the construct at `openPos`.
  std::unique_ptr<TNodeList> ParseBody(std::span<const std::string_view> terminators,
                                       std::string_view closeTag, TNode* component,
                                       int32_t startPos, int32_t openPos);
  // The current token, which must exist; advances past it.
  TToken& Take();

  int Depth = 0;  // nested bodies open right now
};

// The whitespace-control pass: consumes the trim flags of nodes and lists,
// trimming neighbouring text nodes (never across a node of another kind).
void ApplyWhitespaceControl(TNodeList* list);
// Trims leading whitespace of text nodes from `index` on until one keeps text.
void TrimLeadingText(TNodeList& list, int index);
// Trims trailing whitespace of text nodes from `index` back until one keeps text.
void TrimTrailingText(TNodeList& list, int index);

}  // namespace vantle
