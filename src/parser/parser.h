// The document tree of one template and the parser that builds it from the
// lexer's tokens: header declarations, nested blocks, component tags with
// their fills, and the whitespace-control pass.
//
// Ownership: a TDocument owns its source text and its node tree; a node list
// owns its nodes; a node owns its Body, ElseBody, Fills and branch bodies.
// Destroying a document releases every node exactly once. Every position in
// the tree is a 1-based byte offset into TDocument::Source.
//
// The texts of the tree (Text, Expr, Name, Cond) are views. Unchanged slices
// of the template point into TDocument::Source; the few transformed ones
// (text with CR LF normalised, trimmed raw content) are kept in the
// document's Storage. So the document must outlive every view into its tree,
// and its Source must not change while the tree exists. A template of
// millions of nodes thus holds no second copy of its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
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

// A growable array that costs one pointer while empty, as it is on most
// nodes (branches and attributes belong to a few kinds only).
template <typename T>
class TCompactArray {
 public:
  TCompactArray() = default;
  TCompactArray(std::vector<T>&& items) { *this = std::move(items); }
  TCompactArray& operator=(std::vector<T>&& items) {
    if (items.empty()) Items.reset();
    else Items = std::make_unique<std::vector<T>>(std::move(items));
    return *this;
  }

  bool empty() const { return !Items || Items->empty(); }
  std::size_t size() const { return Items ? Items->size() : 0; }
  void push_back(T&& item) {
    if (!Items) {
      Items = std::make_unique<std::vector<T>>();
      Items->reserve(2);  // an if with an else, say: not grown at once
    }
    Items->push_back(std::move(item));
  }
  T& back() { return Items->back(); }
  const T& back() const { return Items->back(); }
  T& operator[](std::size_t i) { return (*Items)[i]; }
  const T& operator[](std::size_t i) const { return (*Items)[i]; }
  T* begin() { return Items ? Items->data() : nullptr; }
  T* end() { return Items ? Items->data() + Items->size() : nullptr; }
  const T* begin() const { return Items ? Items->data() : nullptr; }
  const T* end() const { return Items ? Items->data() + Items->size() : nullptr; }

 private:
  std::unique_ptr<std::vector<T>> Items;
};

// Cells of the tree's pool (parser.cpp): nodes, node lists and small
// arrays of the tree take one each instead of a heap allocation.
inline constexpr std::size_t kTreeCellBytes = 72;
void* TakeTreeCell(std::size_t size);
void GiveTreeCell(void* cell) noexcept;

// An allocator for the tree's arrays: up to kTreeCellBytes from the pool,
// longer ones from the heap. A node list is mostly a handful of pointers.
template <typename T>
struct TTreeAllocator {
  using value_type = T;
  TTreeAllocator() = default;
  template <typename U>
  TTreeAllocator(const TTreeAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= kTreeCellBytes) return static_cast<T*>(TakeTreeCell(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) <= kTreeCellBytes) GiveTreeCell(p);
    else std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const TTreeAllocator&, const TTreeAllocator&) { return true; }
};

// An ordered list of nodes that owns them.
class TNodeList {
 public:
  // Lists made with new come from the nodes' pool of cells (parser.cpp).
  static void* operator new(std::size_t size);
  static void operator delete(void* cell, std::size_t size) noexcept;

  // Appends `node`, taking ownership; returns the new count.
  int Add(std::unique_ptr<TNode> node);
  // The node at 0-based `index`; callers keep it within 0..Count()-1.
  TNode& GetItem(int index) const { return *Items[static_cast<size_t>(index)]; }
  int Count() const { return static_cast<int>(Items.size()); }
  // True unless every node is an nkText with empty Text (or there are none).
  bool HasContent() const;

  std::vector<std::unique_ptr<TNode>, TTreeAllocator<std::unique_ptr<TNode>>> Items;
  bool TrimStart = false;  // whitespace control: trim the start of the first text
  bool TrimEnd = false;    // whitespace control: trim the end of the last text
};

// One branch of an nkIf; an empty Cond marks the else branch (always last).
struct TBranch {
  std::string_view Cond;
  int32_t CondPos = 0;
  std::unique_ptr<TNodeList> Body;
};

// One node of the tree. Which fields a kind uses is listed beside TNodeKind's
// constructs; every other field stays empty, absent or false, except that
// Text, Expr and Name share one place. The node is kept small (72 bytes):
// the rarely used fields take a pointer each, because a large template
// holds a node for every text run and every {{ }}.
class TNode {
 public:
  TNode(TNodeKind kind, int32_t pos) : Kind(kind), Pos(pos) {}

  // Nodes come from a pool of fixed-size cells (parser.cpp).
  static void* operator new(std::size_t size);
  static void operator delete(void* cell, std::size_t size) noexcept;

  TNodeKind Kind;
  int32_t Pos;                          // the opening token's position
  int32_t ExprPos = 0;                  // position of Expr's first byte
  bool TrimLeft = false;                // trim the end of the text before this node
  bool TrimRight = false;               // trim the start of the text after this node
  // Every kind carries at most one of these texts (see TNodeKind), so they
  // share one place: reading one that the node's kind does not carry gives
  // the one it does.
  union {
    std::string_view Text{};  // nkText, nkRaw
    std::string_view Expr;    // expression or statement head, as written
    std::string_view Name;    // nkComponent, nkSlot, nkFill: tag, slot or fill name
  };
  std::unique_ptr<TNodeList> Body;      // block, fill, slot or component content
  std::unique_ptr<TNodeList> ElseBody;  // {% else %} part of a for loop
  std::unique_ptr<TNodeList> Fills;     // nkComponent: its nkFill nodes
  TCompactArray<TBranch> Branches;      // nkIf branches in source order
  TCompactArray<TAttr> Attrs;           // nkComponent attributes, as lexed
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
  // Hashed beyond a few imports, so checking every import of a long header
  // stays linear.
  int FindImport(std::string_view alias) const;
  static constexpr size_t kScannedImports = 16;

  std::string FileName;  // as given to ParseDocument; used in every later error
  std::string Source;    // the complete raw text; every position points into it
  std::string DefText;   // body of {# def ... #}; empty when there is none
  int32_t DefPos = 0;    // position of DefText's first byte
  bool HasDef = false;
  std::vector<TImportDecl> Imports;  // source order; aliases unique
  TStringArray Css;
  TStringArray Js;
  TNodeList Nodes;  // top-level nodes
  // Texts of the tree that are not slices of Source; stable addresses, and
  // nothing allocated while there are none.
  std::list<std::string> Storage;

  // A view of `text` that lives as long as the document: `text` itself when
  // it views Source, else the slice of Source at the 1-based `pos` when it
  // holds exactly `text`, else a kept copy.
  std::string_view Keep(std::string_view text, int32_t pos = 0);

 private:
  // Alias -> index of its first entry in Imports; entries appended since the
  // last lookup are indexed on the next one.
  mutable std::unordered_map<std::string, int, TStringHash, std::equal_to<>> ImportIndex;
  mutable size_t IndexedImports = 0;
};

// Takes the top-level nodes of a document while it is parsed, so that a
// large template's tree never exists whole. Nodes come in order, each once
// it is final (whitespace control applied), and none before the header
// declarations are complete.
class TNodeSink {
 public:
  virtual ~TNodeSink() = default;
  // Called once, before the first node, with the header data in place.
  // False: the sink takes no node, and the document keeps its whole tree
  // as without a sink.
  virtual bool Open(const TDocument& doc) = 0;
  virtual void Take(std::unique_ptr<TNode> node) = 0;
};

// Lexes and parses one template. The document belongs to the caller. Raises
// ECompileError at the first problem. With a `sink` that opens, the
// document's Nodes end empty: every top-level node went to the sink, the
// last ones just before the parse returns. A sink may take nodes of a parse
// that fails later on. `facts`, when given, are those of `source`.
std::unique_ptr<TDocument> ParseDocument(std::string fileName, std::string source, TNodeSink* sink = nullptr,
                                         const TSourceFacts* facts = nullptr);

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
  // The whole parse: lex, build the tree, apply whitespace control; see
  // ParseDocument for `sink` and `facts`.
  std::unique_ptr<TDocument> Run(std::string fileName, std::string source, TNodeSink* sink = nullptr,
                                 const TSourceFacts* facts = nullptr);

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
  // What a block still needs of its opening or `else` token once the tokens
  // after it are read: tokens are read in place, so by then it is gone.
  struct TMarks {
    int32_t Pos;
    bool TrimLeft;
    bool TrimRight;
  };
  static TMarks MarksOf(const TToken& token);
  // Consumes the end statement of a simple block; moves the trim flags.
  void CloseBlock(TNode& node, const TMarks& open);
  // The validated name argument of slot and fill.
  std::string_view ParseStmtName(const TToken& token) const;
  // Records one header declaration in the document.
  void ParseHeader(TToken& token);

  std::unique_ptr<TDocument> Doc;
  // Tokens are pulled from the lexer as the parse goes, so the token array
  // of a template never exists as a whole; each is read where the lexer
  // keeps it.
  TLexer Lexer;
  TToken* Current = nullptr;  // the token under the cursor, when HasCurrent
  bool HasCurrent = false;  // false: the next token has not been fetched yet
  bool AtEnd = false;       // the lexer has no tokens left
  // Some token taken had a whitespace-control marker or was a component tag,
  // the only sources of trim flags in the tree.
  bool TrimsWritten = false;

 private:
  void ParseStatement(TToken& token, TNodeList& list, TNode* component);
  void ParseImport(const TToken& token);
  // Parses the body of a filter, call, slot or fill node up to its end
  // statement and closes it.
  std::unique_ptr<TNode> ParseBlock(std::unique_ptr<TNode> node, const TMarks& open,
                                    std::span<const std::string_view> terminators);
  // Parses a nested body, counting one nesting level for the construct at `openPos`.
  std::unique_ptr<TNodeList> ParseBody(std::span<const std::string_view> terminators,
                                       std::string_view closeTag, TNode* component,
                                       int32_t startPos, int32_t openPos);
  // Whitespace control of the top level as it grows: applies the trim
  // flags of the nodes added since the last call (the text after a node is
  // trimmed as it arrives), then passes the settled nodes to the sink.
  void SettleTopLevel(TNodeList& list);
  // Hands the nodes of `list` to the sink, opening it first; with `atEnd`
  // false, not while the header or the last node's text may still change.
  void PassToSink(TNodeList& list, bool atEnd);
  // The token under the cursor, fetched on first use; null at the end.
  TToken* Peek();
  // The token under the cursor, which must exist; advances past it. The
  // token stays valid only until the next Peek or Take (which reuse it).
  TToken& Take();

  int Depth = 0;  // nested bodies open right now
  // Top-level whitespace control: nodes of the top list settled so far, and
  // whether the next text is to lose its leading blanks.
  int Settled = 0;
  bool LeadTrimPending = false;
  TNodeSink* Sink = nullptr;
  bool SinkOpen = false;
};

// The whitespace-control pass: consumes the trim flags of nodes and lists,
// trimming neighbouring text nodes (never across a node of another kind).
void ApplyWhitespaceControl(TNodeList* list);
// The pass over the lists inside `node` (its bodies, branches and fills).
void ApplyWhitespaceControlWithin(TNode& node);
// Trims leading whitespace of text nodes from `index` on until one keeps text.
void TrimLeadingText(TNodeList& list, int index);
// Trims trailing whitespace of text nodes from `index` back until one keeps text.
void TrimTrailingText(TNodeList& list, int index);

}  // namespace vantle
