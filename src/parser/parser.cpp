// The template parser. Grammar, over the lexer's tokens:
//
//   nodes     := { text | output | comment | decl | raw | statement | component }
//   statement := if | for | set | do | filter | call | slot | fill
//   if        := {% if c %} nodes { {% elif c %} nodes } [ {% else %} nodes ] {% endif %}
//   for       := {% for h %} nodes [ {% else %} nodes ] {% endfor %}
//   filter    := {% filter f %} nodes {% endfilter %}      (call, slot, fill alike)
//   component := <Name .../> | <Name ...> nodes-with-fills </Name>
//
// Bodies nest by recursion, capped at kMaxNestingDepth. Tokens are pulled
// from the lexer one at a time and read in place; their texts reach the
// nodes as views into the source (TDocument::Keep).
#include "parser/parser.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <new>

#include "util/errors.h"

namespace vantle {

namespace {

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsWordByte(char c) {
  return IsUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsTagNameByte(char c) {
  return IsWordByte(c) || c == '-' || c == '.' || c == ':' || c == '$';
}
bool IsQuote(char c) { return c == '"' || c == '\''; }

// Terminator lists of the bodies; the last name is the one an unclosed body reports.
constexpr std::array<std::string_view, 3> kIfEnds = {"elif", "else", "endif"};
constexpr std::array<std::string_view, 1> kElseEnds = {"endif"};
constexpr std::array<std::string_view, 2> kForEnds = {"else", "endfor"};
constexpr std::array<std::string_view, 1> kForElseEnds = {"endfor"};
constexpr std::array<std::string_view, 1> kFilterEnds = {"endfilter"};
constexpr std::array<std::string_view, 1> kCallEnds = {"endcall"};
constexpr std::array<std::string_view, 1> kSlotEnds = {"endslot"};
constexpr std::array<std::string_view, 1> kFillEnds = {"endfill"};

// What a statement name means where no terminator claimed it.
enum TStmtRule {
  srDeclaration,  // def, css, import, js written as statements
  srIf,
  srFor,
  srSet,
  srDo,
  srFilter,
  srCall,
  srSlot,
  srFill,
  srUnexpected,   // a continuation or end statement nobody waits for
  srUnsupported,  // statements of other template languages
  srUnknown,
};

TStmtRule StmtRule(std::string_view name) {
  struct TEntry {
    std::string_view Name;
    TStmtRule Rule;
  };
  // The statements templates use most come first.
  static constexpr TEntry kRules[] = {
      {"if", srIf},              {"for", srFor},              {"set", srSet},
      {"def", srDeclaration},    {"css", srDeclaration},      {"import", srDeclaration},
      {"js", srDeclaration},     {"do", srDo},                {"filter", srFilter},
      {"call", srCall},          {"slot", srSlot},            {"fill", srFill},
      {"elif", srUnexpected},    {"else", srUnexpected},      {"endif", srUnexpected},
      {"endfor", srUnexpected},  {"endfilter", srUnexpected}, {"endfill", srUnexpected},
      {"endcall", srUnexpected}, {"endslot", srUnexpected},   {"block", srUnsupported},
      {"autoescape", srUnsupported}, {"endblock", srUnsupported}, {"endautoescape", srUnsupported},
      {"endraw", srUnsupported}, {"endmacro", srUnsupported}, {"endset", srUnsupported},
      {"extends", srUnsupported}, {"endwith", srUnsupported}, {"include", srUnsupported},
      {"macro", srUnsupported},  {"with", srUnsupported},
  };
  for (const TEntry& entry : kRules) {
    if (entry.Name == name) return entry.Rule;
  }
  return srUnknown;
}

bool IsTerminator(std::string_view name, std::span<const std::string_view> terminators) {
  for (std::string_view terminator : terminators) {
    if (name == terminator) return true;
  }
  return false;
}

bool IsMissing(std::string_view text) { return Trim(text).empty(); }

// A node carrying the token's position and whitespace-control flags.
std::unique_ptr<TNode> NodeFrom(TNodeKind kind, const TToken& token) {
  auto node = std::make_unique<TNode>(kind, token.Pos);
  node->TrimLeft = token.TrimLeft;
  node->TrimRight = token.TrimRight;
  return node;
}

// A node whose Expr is the token's text.
std::unique_ptr<TNode> ExprNodeFrom(TNodeKind kind, const TToken& token, TDocument& doc) {
  auto node = NodeFrom(kind, token);
  node->Expr = doc.Keep(token.Payload, token.ContentPos);
  node->ExprPos = token.ContentPos;
  return node;
}

// Counts one open body for as long as it lives.
class TDepthGuard {
 public:
  explicit TDepthGuard(int& depth) : Depth(depth) { ++Depth; }
  ~TDepthGuard() { --Depth; }
  TDepthGuard(const TDepthGuard&) = delete;
  TDepthGuard& operator=(const TDepthGuard&) = delete;

 private:
  int& Depth;
};

}  // namespace

// ---------------------------------------------------------------------------
// Tree

namespace {

// Nodes are carved from large blocks into cells of one size. A large
// template holds a node for every text run and every {{ }}: this way they
// cost neither an allocator call each nor a header each. Each block keeps
// its own free cells and a count of live ones. A block whose nodes are all
// freed goes back to the system (after the few kept for reuse), so a tree
// that is freed while its function is written, front to back, gives its
// memory back as the function grows; and the blocks kept let the trees of
// one small file after another reuse memory already touched. The tool is
// single-threaded, and so is the pool. Under AddressSanitizer plain new and
// delete keep its checks on nodes.

class TNodePool {
 public:
  void* Take() {
    if (Open == nullptr) Open = NewBlock();
    TBlock& block = *Open;
    if (block.Spare) {
      block.Spare = false;
      --SpareBlocks;
    }
    void* cell;
    if (block.FreeCells != nullptr) {
      cell = block.FreeCells;
      block.FreeCells = block.FreeCells->Next;
    } else {
      cell = block.Cells() + block.Carved * kCellSize;
      ++block.Carved;
    }
    ++block.Live;
    if (block.FreeCells == nullptr && block.Carved == kCellsPerBlock) Unlink(block);  // full
    return cell;
  }

  void Give(void* cell) {
    // Blocks are aligned to their size: a cell's block starts at the cell's
    // address rounded down.
    auto& block = *reinterpret_cast<TBlock*>(reinterpret_cast<std::uintptr_t>(cell) & ~(kBlockSize - 1));
    const bool wasFull = block.FreeCells == nullptr && block.Carved == kCellsPerBlock;
    auto* free = static_cast<TFreeCell*>(cell);
    free->Next = block.FreeCells;
    block.FreeCells = free;
    --block.Live;
    if (wasFull) LinkFirst(block);
    if (block.Live == 0 && SpareBlocks >= kSpareBlocks) {
      Unlink(block);
      ::munmap(&block, kBlockSize);
    } else if (block.Live == 0) {
      ++SpareBlocks;
      block.Spare = true;
    }
  }

 private:
  struct TFreeCell {
    TFreeCell* Next;
  };
  // The header at the start of every block. Blocks with a free or uncarved
  // cell form a doubly linked list starting at Open.
  struct TBlock {
    TBlock* Prev;
    TBlock* Next;
    TFreeCell* FreeCells;
    size_t Carved;  // cells handed out at least once, from the front
    size_t Live;    // cells in use
    bool Spare;     // counted in SpareBlocks (no live cells)
    std::byte* Cells() { return reinterpret_cast<std::byte*>(this) + kHeaderSize; }
  };

  static constexpr size_t kBlockSize = size_t{256} * 1024;
  static constexpr size_t kCellSize = (sizeof(TNode) + alignof(TNode) - 1) / alignof(TNode) * alignof(TNode);
  static constexpr size_t kHeaderSize = (sizeof(TBlock) + alignof(TNode) - 1) / alignof(TNode) * alignof(TNode);
  static constexpr size_t kCellsPerBlock = (kBlockSize - kHeaderSize) / kCellSize;
  // Empty blocks kept rather than given back: 1 MiB.
  static constexpr size_t kSpareBlocks = 4;

  TBlock* NewBlock() {
    // Twice the size, then the unaligned ends are given back.
    void* raw = ::mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kBlockSize - 1) & ~(kBlockSize - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (aligned + kBlockSize < start + 2 * kBlockSize)
      ::munmap(reinterpret_cast<void*>(aligned + kBlockSize), start + kBlockSize - aligned);
    // Every cell of a block gets used.
    Prefault(reinterpret_cast<void*>(aligned), kBlockSize);
    auto* block = new (reinterpret_cast<void*>(aligned)) TBlock{nullptr, nullptr, nullptr, 0, 0, false};
    LinkFirst(*block);
    return block;
  }

  void LinkFirst(TBlock& block) {
    block.Prev = nullptr;
    block.Next = Open;
    if (Open != nullptr) Open->Prev = &block;
    Open = &block;
  }

  void Unlink(TBlock& block) {
    if (block.Prev != nullptr) block.Prev->Next = block.Next;
    else Open = block.Next;
    if (block.Next != nullptr) block.Next->Prev = block.Prev;
    block.Prev = block.Next = nullptr;
  }

  TBlock* Open = nullptr;  // blocks with room, the one to fill first at the head
  size_t SpareBlocks = 0;
};

TNodePool& NodePool() {
  static TNodePool pool;
  return pool;
}

}  // namespace

// A pool cell, or plain new under AddressSanitizer. `size` is at most a cell.
void* TakeTreeCell(std::size_t size) {
  if constexpr (kAddressSanitized) return ::operator new(size);
  return NodePool().Take();
}

void GiveTreeCell(void* cell) noexcept {
  if constexpr (kAddressSanitized) ::operator delete(cell);
  else NodePool().Give(cell);
}

// A node takes one cell; node lists and their short arrays share the cells
// (every block, fill, slot and tag body has one).
static_assert(sizeof(TNodeList) <= sizeof(TNode) && alignof(TNodeList) <= alignof(TNode));
static_assert(kTreeCellBytes <= sizeof(TNode) && alignof(std::unique_ptr<TNode>) <= alignof(TNode));

void* TNode::operator new(std::size_t size) { return TakeTreeCell(size); }
void TNode::operator delete(void* cell, std::size_t) noexcept { GiveTreeCell(cell); }
void* TNodeList::operator new(std::size_t size) { return TakeTreeCell(size); }
void TNodeList::operator delete(void* cell, std::size_t) noexcept { GiveTreeCell(cell); }

std::string_view TDocument::Keep(std::string_view text, int32_t pos) {
  // A view into Source already (as the lexer hands most payloads out).
  const std::less_equal<const char*> notAfter;
  if (notAfter(Source.data(), text.data()) && notAfter(text.data() + text.size(), Source.data() + Source.size()))
    return text;
  if (pos >= 1 && static_cast<size_t>(pos) - 1 <= Source.size() &&
      Source.compare(static_cast<size_t>(pos) - 1, text.size(), text) == 0) {
    return std::string_view(Source).substr(static_cast<size_t>(pos) - 1, text.size());
  }
  return Storage.emplace_back(text);
}

int TNodeList::Add(std::unique_ptr<TNode> node) {
  Items.push_back(std::move(node));
  return Count();
}

bool TNodeList::HasContent() const {
  for (const auto& node : Items) {
    if (node->Kind != nkText || !node->Text.empty()) return true;
  }
  return false;
}

int TDocument::FindImport(std::string_view alias) const {
  // A short header is scanned faster than it is hashed.
  if (Imports.size() <= kScannedImports && ImportIndex.empty()) {
    for (size_t i = 0; i < Imports.size(); ++i)
      if (Imports[i].Alias == alias) return static_cast<int>(i);
    return -1;
  }
  if (IndexedImports > Imports.size()) {  // entries were removed: start over
    ImportIndex.clear();
    IndexedImports = 0;
  }
  for (; IndexedImports < Imports.size(); ++IndexedImports) {
    ImportIndex.emplace(Imports[IndexedImports].Alias, static_cast<int>(IndexedImports));
  }
  const auto found = ImportIndex.find(alias);
  return found == ImportIndex.end() ? -1 : found->second;
}

// ---------------------------------------------------------------------------
// Driver

std::unique_ptr<TDocument> ParseDocument(std::string fileName, std::string source, TNodeSink* sink,
                                         const TSourceFacts* facts) {
  TParser parser;
  return parser.Run(std::move(fileName), std::move(source), sink, facts);
}

std::unique_ptr<TDocument> TParser::Run(std::string fileName, std::string source, TNodeSink* sink,
                                        const TSourceFacts* facts) {
  Doc = std::make_unique<TDocument>();
  Doc->FileName = std::move(fileName);
  Doc->Source = std::move(source);
  Lexer.Start(Doc->FileName, Doc->Source, facts);
  HasCurrent = false;
  AtEnd = false;
  Depth = 0;
  TrimsWritten = false;
  Settled = 0;
  LeadTrimPending = false;
  Sink = sink;
  SinkOpen = false;
  try {
    // The top level is settled node by node as it grows (SettleTopLevel).
    Doc->Nodes = std::move(*ParseNodes({}, {}, nullptr, 0));
  } catch (const ECompileError&) {
    // The whole template is lexed before any parse error counts: a lexical
    // error anywhere in the file is the one reported.
    Lexer.Drain();
    throw;
  }
  if (Sink != nullptr) PassToSink(Doc->Nodes, true);
  return std::move(Doc);
}

void TParser::SettleTopLevel(TNodeList& list) {
  // Without a marker or a component tag so far, no node or list carries a
  // trim flag yet.
  for (; Settled < list.Count() && TrimsWritten; ++Settled) {
    TNode& node = list.GetItem(Settled);
    if (node.Kind == nkText) {
      if (LeadTrimPending) {
        node.Text = TrimLeftWs(node.Text);
        LeadTrimPending = node.Text.empty();  // an emptied text passes the trim on
      }
      continue;
    }
    if (node.TrimLeft) TrimTrailingText(list, Settled - 1);
    ApplyWhitespaceControlWithin(node);
    LeadTrimPending = node.TrimRight;
  }
  Settled = list.Count();
  if (Sink != nullptr) PassToSink(list, false);
}

void TParser::PassToSink(TNodeList& list, bool atEnd) {
  if (!atEnd && (list.Count() == 0 || list.GetItem(list.Count() - 1).Kind == nkText)) return;
  if (!SinkOpen) {
    if (!atEnd && Lexer.InHeader()) return;
    if (!Sink->Open(*Doc)) {
      Sink = nullptr;
      return;
    }
    SinkOpen = true;
  }
  for (auto& node : list.Items) Sink->Take(std::move(node));
  list.Items.clear();
  Settled = 0;
}

void TParser::Fail(int32_t pos, const std::string& msg) const {
  CompileError(Doc->FileName, Doc->Source, pos, msg);
}

TToken* TParser::Peek() {
  if (!HasCurrent && !AtEnd) {
    Current = Lexer.Next();
    HasCurrent = Current != nullptr;
    AtEnd = !HasCurrent;
  }
  return HasCurrent ? Current : nullptr;
}

TToken& TParser::Take() {
  Peek();
  HasCurrent = false;
  TrimsWritten = TrimsWritten || Current->TrimLeft || Current->TrimRight || Current->Kind == tkTag;
  return *Current;
}

TParser::TMarks TParser::MarksOf(const TToken& token) {
  return {token.Pos, token.TrimLeft, token.TrimRight};
}

std::unique_ptr<TNodeList> TParser::ParseNodes(std::span<const std::string_view> terminators,
                                               std::string_view closeTag, TNode* component,
                                               int32_t startPos) {
  auto list = std::make_unique<TNodeList>();
  while (const TToken* next = Peek()) {
    switch (next->Kind) {
      case tkText: {
        const TToken& token = Take();
        auto node = std::make_unique<TNode>(nkText, token.Pos);
        node->Text = Doc->Keep(token.Payload, token.ContentPos);
        list->Add(std::move(node));
        break;
      }
      case tkExpr: {
        if (IsMissing(next->Payload)) Fail(next->Pos, "Empty `{{ }}`");
        list->Add(ExprNodeFrom(nkOutput, Take(), *Doc));
        break;
      }
      case tkStmt: {
        if (IsTerminator(next->Name, terminators)) return list;
        ParseStatement(Take(), *list, component);
        break;
      }
      case tkTag: {
        list->Add(ParseComponent(Take()));
        break;
      }
      case tkEndTag:
        if (next->Name == closeTag) return list;
        Fail(next->Pos, "Unexpected `</" + next->Name + ">`");
      case tkDecl: {
        TToken& token = Take();
        list->Add(NodeFrom(nkComment, token));
        ParseHeader(token);
        break;
      }
      case tkComment:
        list->Add(NodeFrom(nkComment, Take()));
        break;
      case tkRaw: {
        const TToken& token = Take();
        auto node = NodeFrom(nkRaw, token);
        node->Text = Doc->Keep(token.Payload, token.ContentPos);
        list->Add(std::move(node));
        break;
      }
    }
    if (Depth == 0) SettleTopLevel(*list);
  }
  if (!closeTag.empty()) Fail(component->Pos, "Unclosed `<" + std::string(closeTag) + ">`");
  if (!terminators.empty()) {
    Fail(startPos, "Unclosed block: expected `{% " + std::string(terminators.back()) +
                       " %}` before the end of the file");
  }
  return list;
}

std::unique_ptr<TNodeList> TParser::ParseBody(std::span<const std::string_view> terminators,
                                              std::string_view closeTag, TNode* component,
                                              int32_t startPos, int32_t openPos) {
  if (Depth >= kMaxNestingDepth) {
    Fail(openPos, "Too deeply nested: blocks and tags may nest at most " +
                      std::to_string(kMaxNestingDepth) + " levels");
  }
  TDepthGuard guard(Depth);
  return ParseNodes(terminators, closeTag, component, startPos);
}

void TParser::ParseStatement(TToken& token, TNodeList& list, TNode* component) {
  const std::string& name = token.Name;
  switch (StmtRule(name)) {
    case srDeclaration:
      Fail(token.Pos, "Declarations are comments, as in Vt: write `{# " + name +
                          " ... #}` at the top of the file");
    case srIf:
      list.Add(ParseIf(token));
      return;
    case srFor:
      list.Add(ParseFor(token));
      return;
    case srSet:
      if (token.Payload.find('=') == std::string::npos) {
        Fail(token.Pos, "vantle only supports `{% set name = value %}`");
      }
      list.Add(ExprNodeFrom(nkSet, token, *Doc));
      return;
    case srDo:
      if (IsMissing(token.Payload)) Fail(token.Pos, "`{% do %}` needs an expression");
      list.Add(ExprNodeFrom(nkDo, token, *Doc));
      return;
    case srFilter:
      if (IsMissing(token.Payload)) Fail(token.Pos, "`{% filter %}` needs a filter name");
      list.Add(ParseBlock(ExprNodeFrom(nkFilter, token, *Doc), MarksOf(token), kFilterEnds));
      return;
    case srCall:
      if (IsMissing(token.Payload)) Fail(token.Pos, "`{% call %}` needs something to call");
      if (Trim(token.Payload).front() == '(') {
        Fail(token.ContentPos,
             "vantle `{% call %}` takes no caller arguments: it calls a variable with the rendered "
             "body, like `{% filter %}`");
      }
      list.Add(ParseBlock(ExprNodeFrom(nkCall, token, *Doc), MarksOf(token), kCallEnds));
      return;
    case srSlot: {
      auto node = std::make_unique<TNode>(nkSlot, token.Pos);
      node->Name = ParseStmtName(token);
      list.Add(ParseBlock(std::move(node), MarksOf(token), kSlotEnds));
      return;
    }
    case srFill: {
      if (component == nullptr) {
        Fail(token.Pos, "`{% fill %}` is only allowed directly inside a component tag");
      }
      auto node = std::make_unique<TNode>(nkFill, token.Pos);
      node->Name = ParseStmtName(token);
      node = ParseBlock(std::move(node), MarksOf(token), kFillEnds);
      node->TrimLeft = false;
      node->TrimRight = false;
      component->Fills->Add(std::move(node));
      return;
    }
    case srUnexpected:
      Fail(token.Pos, "Unexpected `{% " + name + " %}`");
    case srUnsupported:
      Fail(token.Pos, "`{% " + name + " %}` is not supported by vantle");
    case srUnknown:
      Fail(token.Pos, "Unknown statement `{% " + name + " %}`");
  }
}

std::unique_ptr<TNode> TParser::ParseBlock(std::unique_ptr<TNode> node, const TMarks& open,
                                           std::span<const std::string_view> terminators) {
  node->Body = ParseBody(terminators, {}, nullptr, open.Pos, open.Pos);
  CloseBlock(*node, open);
  return node;
}

void TParser::CloseBlock(TNode& node, const TMarks& open) {
  const TToken& end = Take();
  node.TrimLeft = open.TrimLeft;
  node.Body->TrimStart = open.TrimRight;
  node.Body->TrimEnd = end.TrimLeft;
  node.TrimRight = end.TrimRight;
}

std::unique_ptr<TNode> TParser::ParseIf(TToken& token) {
  const TMarks open = MarksOf(token);
  auto node = std::make_unique<TNode>(nkIf, open.Pos);
  node->TrimLeft = open.TrimLeft;
  if (IsMissing(token.Payload)) Fail(token.Pos, "`{% if %}` needs a condition");
  TBranch first;
  first.Cond = Doc->Keep(token.Payload, token.ContentPos);
  first.CondPos = token.ContentPos;
  first.Body = ParseBody(kIfEnds, {}, nullptr, open.Pos, open.Pos);
  first.Body->TrimStart = open.TrimRight;
  node->Branches.push_back(std::move(first));
  // A loop, not recursion: elif chains of any length stay flat.
  for (;;) {
    const TToken& end = Take();
    node->Branches.back().Body->TrimEnd = end.TrimLeft;
    if (end.Name == "endif") {
      node->TrimRight = end.TrimRight;
      return node;
    }
    const TMarks marks = MarksOf(end);
    TBranch branch;
    branch.CondPos = end.ContentPos;
    if (end.Name == "elif") {
      if (IsMissing(end.Payload)) Fail(end.Pos, "`{% elif %}` needs a condition");
      branch.Cond = Doc->Keep(end.Payload, end.ContentPos);
      branch.Body = ParseBody(kIfEnds, {}, nullptr, marks.Pos, marks.Pos);
    } else {
      branch.Body = ParseBody(kElseEnds, {}, nullptr, marks.Pos, marks.Pos);
    }
    branch.Body->TrimStart = marks.TrimRight;
    node->Branches.push_back(std::move(branch));
  }
}

std::unique_ptr<TNode> TParser::ParseFor(TToken& token) {
  const TMarks open = MarksOf(token);
  auto node = ExprNodeFrom(nkFor, token, *Doc);  // TrimRight is replaced by the end statement's
  node->Body = ParseBody(kForEnds, {}, nullptr, open.Pos, open.Pos);
  node->Body->TrimStart = open.TrimRight;
  const TToken* end = &Take();
  node->Body->TrimEnd = end->TrimLeft;
  if (end->Name == "else") {
    const TMarks marks = MarksOf(*end);
    node->ElseBody = ParseBody(kForElseEnds, {}, nullptr, marks.Pos, marks.Pos);
    node->ElseBody->TrimStart = marks.TrimRight;
    end = &Take();
    node->ElseBody->TrimEnd = end->TrimLeft;
  }
  node->TrimRight = end->TrimRight;
  return node;
}

std::unique_ptr<TNode> TParser::ParseComponent(TToken& token) {
  const int32_t pos = token.Pos;
  auto node = std::make_unique<TNode>(nkComponent, pos);
  node->Name = Doc->Keep(token.Name, pos + 1);
  node->Attrs = std::move(token.Attrs);
  node->Fills = std::make_unique<TNodeList>();
  if (token.SelfClosing) {
    node->Body = std::make_unique<TNodeList>();
  } else {
    node->Body = ParseBody({}, node->Name, node.get(), 0, pos);  // reads past `token`
    Take();  // the matching close tag
  }
  // A component's content never keeps its leading and trailing whitespace.
  node->Body->TrimStart = true;
  node->Body->TrimEnd = true;
  return node;
}

std::string_view TParser::ParseStmtName(const TToken& token) const {
  const std::string_view name = Trim(token.Payload);
  if (name.empty()) Fail(token.Pos, "`{% " + token.Name + " %}` needs a name");
  // Point at the byte itself even when the trim removed bytes before the name.
  const int32_t namePos = token.ContentPos + static_cast<int32_t>(name.data() - token.Payload.data());
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsWordByte(name[i])) {
      Fail(namePos + static_cast<int32_t>(i),
           "Invalid name `" + std::string(name) + "` in `{% " + token.Name + " %}`");
    }
  }
  return Doc->Keep(name, namePos);
}

// ---------------------------------------------------------------------------
// Header declarations

void TParser::ParseHeader(TToken& token) {
  if (token.Name == "def") {
    if (Doc->HasDef) Fail(token.Pos, "Duplicate `{# def #}`");
    Doc->HasDef = true;
    Doc->DefText = token.Payload;
    Doc->DefPos = token.ContentPos;
  } else if (token.Name == "import") {
    ParseImport(token);
  } else if (token.Name == "css" || token.Name == "js") {
    TStringArray& files = token.Name == "css" ? Doc->Css : Doc->Js;
    for (std::string& file : SplitFileList(token.Payload)) files.push_back(std::move(file));
  }
}

// {# import "path" as Alias #}: byte i (0-based) of the body lies at ContentPos + i.
void TParser::ParseImport(const TToken& token) {
  const std::string_view text = token.Payload;
  const auto failAt = [&](size_t i, const std::string& msg) {
    Fail(token.ContentPos + static_cast<int32_t>(i), msg);
  };
  const auto skipBlanks = [&](size_t i) {
    while (i < text.size() && IsBlankByte(text[i])) ++i;
    return i;
  };
  constexpr const char* kExpectedForm = "Expected `{# import \"path.vt\" as Name #}`";
  if (text.empty() || !IsQuote(text[0])) failAt(0, kExpectedForm);
  const size_t close = text.find(text[0], 1);
  if (close == std::string_view::npos || close == 1) failAt(0, kExpectedForm);
  size_t i = skipBlanks(close + 1);
  if (text.substr(i, 2) != "as") failAt(i, "Expected `as` after the import path");
  i += 2;
  if (i >= text.size() || !IsBlankByte(text[i])) failAt(i, "Expected a name after `as`");
  i = skipBlanks(i);
  if (i >= text.size() || !IsUpper(text[i])) failAt(i, "Import alias must start with an uppercase letter");
  const size_t aliasStart = i;
  while (i < text.size() && IsTagNameByte(text[i])) ++i;
  if (i < text.size()) failAt(i, "Unexpected text after the import alias");
  TImportDecl decl;
  decl.Path = text.substr(1, close - 1);
  decl.Alias = text.substr(aliasStart);
  decl.Pos = token.Pos;
  if (Doc->FindImport(decl.Alias) >= 0) Fail(token.Pos, "Duplicate import alias `" + decl.Alias + "`");
  Doc->Imports.push_back(std::move(decl));
}

TStringArray SplitFileList(std::string_view text) {
  TStringArray files;
  for (const std::string& piece : Split(text, ',')) {
    std::string_view name = Trim(piece);
    while (!name.empty() && IsQuote(name.front())) name.remove_prefix(1);
    while (!name.empty() && (IsQuote(name.back()) || name.back() == '/')) name.remove_suffix(1);
    if (!name.empty()) files.emplace_back(name);
  }
  return files;
}

// ---------------------------------------------------------------------------
// Whitespace control

void ApplyWhitespaceControl(TNodeList* list) {
  if (list == nullptr) return;
  if (list->TrimStart) TrimLeadingText(*list, 0);
  if (list->TrimEnd) TrimTrailingText(*list, list->Count() - 1);
  for (int i = 0; i < list->Count(); ++i) {
    TNode& node = list->GetItem(i);
    if (node.TrimLeft) TrimTrailingText(*list, i - 1);
    if (node.TrimRight) TrimLeadingText(*list, i + 1);
    ApplyWhitespaceControlWithin(node);
  }
}

void ApplyWhitespaceControlWithin(TNode& node) {
  ApplyWhitespaceControl(node.Body.get());
  ApplyWhitespaceControl(node.ElseBody.get());
  for (TBranch& branch : node.Branches) ApplyWhitespaceControl(branch.Body.get());
  if (node.Fills != nullptr) {
    for (auto& fill : node.Fills->Items) ApplyWhitespaceControl(fill->Body.get());
  }
}

void TrimLeadingText(TNodeList& list, int index) {
  for (; index < list.Count() && list.GetItem(index).Kind == nkText; ++index) {
    std::string_view& text = list.GetItem(index).Text;
    text = TrimLeftWs(text);
    if (!text.empty()) return;
  }
}

void TrimTrailingText(TNodeList& list, int index) {
  for (; index >= 0 && list.GetItem(index).Kind == nkText; --index) {
    std::string_view& text = list.GetItem(index).Text;
    text = TrimRightWs(text);
    if (!text.empty()) return;
  }
}

}  // namespace vantle
