// The template parser. Grammar, over the lexer's tokens:
//
//   nodes     := { text | output | comment | decl | raw | statement | component }
//   statement := if | for | set | do | filter | call | slot | fill
//   if        := {% if c %} nodes { {% elif c %} nodes } [ {% else %} nodes ] {% endif %}
//   for       := {% for h %} nodes [ {% else %} nodes ] {% endfor %}
//   filter    := {% filter f %} nodes {% endfilter %}      (call, slot, fill alike)
//   component := <Name .../> | <Name ...> nodes-with-fills </Name>
//
// Bodies nest by recursion, capped at kMaxNestingDepth. Token strings are
// moved into the nodes: each token is read once and then discarded.
#include "parser/parser.h"

#include <array>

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
  static constexpr TEntry kRules[] = {
      {"def", srDeclaration},    {"css", srDeclaration},      {"import", srDeclaration},
      {"js", srDeclaration},     {"if", srIf},                {"for", srFor},
      {"set", srSet},            {"do", srDo},                {"filter", srFilter},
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
std::unique_ptr<TNode> ExprNodeFrom(TNodeKind kind, TToken& token) {
  auto node = NodeFrom(kind, token);
  node->Expr = std::move(token.Text);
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

size_t TDocument::TAliasHash::operator()(std::string_view s) const {
  return std::hash<std::string_view>{}(s);
}

// ---------------------------------------------------------------------------
// Driver

std::unique_ptr<TDocument> ParseDocument(std::string fileName, std::string source) {
  TParser parser;
  return parser.Run(std::move(fileName), std::move(source));
}

std::unique_ptr<TDocument> TParser::Run(std::string fileName, std::string source) {
  Doc = std::make_unique<TDocument>();
  Doc->FileName = std::move(fileName);
  Doc->Source = std::move(source);
  Tokens = Lex(Doc->FileName, Doc->Source);
  Index = 0;
  Depth = 0;
  Doc->Nodes = std::move(*ParseNodes({}, {}, nullptr, 0));
  ApplyWhitespaceControl(&Doc->Nodes);
  Tokens = TTokenArray();
  return std::move(Doc);
}

void TParser::Fail(int32_t pos, const std::string& msg) const {
  CompileError(Doc->FileName, Doc->Source, pos, msg);
}

TToken& TParser::Take() { return Tokens[static_cast<size_t>(Index++)]; }

std::unique_ptr<TNodeList> TParser::ParseNodes(std::span<const std::string_view> terminators,
                                               std::string_view closeTag, TNode* component,
                                               int32_t startPos) {
  auto list = std::make_unique<TNodeList>();
  while (static_cast<size_t>(Index) < Tokens.size()) {
    TToken& token = Tokens[static_cast<size_t>(Index)];
    switch (token.Kind) {
      case tkText: {
        ++Index;
        auto node = std::make_unique<TNode>(nkText, token.Pos);
        node->Text = std::move(token.Text);
        list->Add(std::move(node));
        break;
      }
      case tkExpr:
        if (IsMissing(token.Text)) Fail(token.Pos, "Empty `{{ }}`");
        ++Index;
        list->Add(ExprNodeFrom(nkOutput, token));
        break;
      case tkStmt:
        if (IsTerminator(token.Name, terminators)) return list;
        ++Index;
        ParseStatement(token, *list, component);
        break;
      case tkTag:
        ++Index;
        list->Add(ParseComponent(token));
        break;
      case tkEndTag:
        if (token.Name == closeTag) return list;
        Fail(token.Pos, "Unexpected `</" + token.Name + ">`");
      case tkDecl:
        ++Index;
        ParseHeader(token);
        list->Add(NodeFrom(nkComment, token));
        break;
      case tkComment:
        ++Index;
        list->Add(NodeFrom(nkComment, token));
        break;
      case tkRaw: {
        ++Index;
        auto node = NodeFrom(nkRaw, token);
        node->Text = std::move(token.Text);
        list->Add(std::move(node));
        break;
      }
    }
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
      if (token.Text.find('=') == std::string::npos) {
        Fail(token.Pos, "vantle only supports `{% set name = value %}`");
      }
      list.Add(ExprNodeFrom(nkSet, token));
      return;
    case srDo:
      if (IsMissing(token.Text)) Fail(token.Pos, "`{% do %}` needs an expression");
      list.Add(ExprNodeFrom(nkDo, token));
      return;
    case srFilter:
      if (IsMissing(token.Text)) Fail(token.Pos, "`{% filter %}` needs a filter name");
      list.Add(ParseBlock(ExprNodeFrom(nkFilter, token), token, kFilterEnds));
      return;
    case srCall:
      if (IsMissing(token.Text)) Fail(token.Pos, "`{% call %}` needs something to call");
      if (Trim(token.Text).front() == '(') {
        Fail(token.ContentPos,
             "vantle `{% call %}` takes no caller arguments: it calls a variable with the rendered "
             "body, like `{% filter %}`");
      }
      list.Add(ParseBlock(ExprNodeFrom(nkCall, token), token, kCallEnds));
      return;
    case srSlot: {
      auto node = std::make_unique<TNode>(nkSlot, token.Pos);
      node->Name = ParseStmtName(token);
      list.Add(ParseBlock(std::move(node), token, kSlotEnds));
      return;
    }
    case srFill: {
      if (component == nullptr) {
        Fail(token.Pos, "`{% fill %}` is only allowed directly inside a component tag");
      }
      auto node = std::make_unique<TNode>(nkFill, token.Pos);
      node->Name = ParseStmtName(token);
      node = ParseBlock(std::move(node), token, kFillEnds);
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

std::unique_ptr<TNode> TParser::ParseBlock(std::unique_ptr<TNode> node, const TToken& openToken,
                                           std::span<const std::string_view> terminators) {
  node->Body = ParseBody(terminators, {}, nullptr, openToken.Pos, openToken.Pos);
  CloseBlock(*node, openToken);
  return node;
}

void TParser::CloseBlock(TNode& node, const TToken& openToken) {
  const TToken& end = Take();
  node.TrimLeft = openToken.TrimLeft;
  node.Body->TrimStart = openToken.TrimRight;
  node.Body->TrimEnd = end.TrimLeft;
  node.TrimRight = end.TrimRight;
}

std::unique_ptr<TNode> TParser::ParseIf(TToken& token) {
  auto node = std::make_unique<TNode>(nkIf, token.Pos);
  node->TrimLeft = token.TrimLeft;
  if (IsMissing(token.Text)) Fail(token.Pos, "`{% if %}` needs a condition");
  TBranch first;
  first.Cond = std::move(token.Text);
  first.CondPos = token.ContentPos;
  first.Body = ParseBody(kIfEnds, {}, nullptr, token.Pos, token.Pos);
  first.Body->TrimStart = token.TrimRight;
  node->Branches.push_back(std::move(first));
  // A loop, not recursion: elif chains of any length stay flat.
  for (;;) {
    TToken& end = Take();
    node->Branches.back().Body->TrimEnd = end.TrimLeft;
    if (end.Name == "endif") {
      node->TrimRight = end.TrimRight;
      return node;
    }
    TBranch branch;
    branch.CondPos = end.ContentPos;
    if (end.Name == "elif") {
      if (IsMissing(end.Text)) Fail(end.Pos, "`{% elif %}` needs a condition");
      branch.Cond = std::move(end.Text);
      branch.Body = ParseBody(kIfEnds, {}, nullptr, end.Pos, end.Pos);
    } else {
      branch.Body = ParseBody(kElseEnds, {}, nullptr, end.Pos, end.Pos);
    }
    branch.Body->TrimStart = end.TrimRight;
    node->Branches.push_back(std::move(branch));
  }
}

std::unique_ptr<TNode> TParser::ParseFor(TToken& token) {
  auto node = ExprNodeFrom(nkFor, token);  // TrimRight is replaced by the end statement's
  node->Body = ParseBody(kForEnds, {}, nullptr, token.Pos, token.Pos);
  node->Body->TrimStart = token.TrimRight;
  const TToken* end = &Take();
  node->Body->TrimEnd = end->TrimLeft;
  if (end->Name == "else") {
    const TToken& elseToken = *end;
    node->ElseBody = ParseBody(kForElseEnds, {}, nullptr, elseToken.Pos, elseToken.Pos);
    node->ElseBody->TrimStart = elseToken.TrimRight;
    end = &Take();
    node->ElseBody->TrimEnd = end->TrimLeft;
  }
  node->TrimRight = end->TrimRight;
  return node;
}

std::unique_ptr<TNode> TParser::ParseComponent(TToken& token) {
  auto node = std::make_unique<TNode>(nkComponent, token.Pos);
  node->Name = std::move(token.Name);
  node->Attrs = std::move(token.Attrs);
  node->Fills = std::make_unique<TNodeList>();
  if (token.SelfClosing) {
    node->Body = std::make_unique<TNodeList>();
  } else {
    node->Body = ParseBody({}, node->Name, node.get(), 0, token.Pos);
    ++Index;  // the matching close tag
  }
  // A component's content never keeps its leading and trailing whitespace.
  node->Body->TrimStart = true;
  node->Body->TrimEnd = true;
  return node;
}

std::string TParser::ParseStmtName(const TToken& token) const {
  const std::string_view name = Trim(token.Text);
  if (name.empty()) Fail(token.Pos, "`{% " + token.Name + " %}` needs a name");
  // Point at the byte itself even when the trim removed bytes before the name.
  const int32_t namePos = token.ContentPos + static_cast<int32_t>(name.data() - token.Text.data());
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsWordByte(name[i])) {
      Fail(namePos + static_cast<int32_t>(i),
           "Invalid name `" + std::string(name) + "` in `{% " + token.Name + " %}`");
    }
  }
  return std::string(name);
}

// ---------------------------------------------------------------------------
// Header declarations

void TParser::ParseHeader(TToken& token) {
  if (token.Name == "def") {
    if (Doc->HasDef) Fail(token.Pos, "Duplicate `{# def #}`");
    Doc->HasDef = true;
    Doc->DefText = std::move(token.Text);
    Doc->DefPos = token.ContentPos;
  } else if (token.Name == "import") {
    ParseImport(token);
  } else if (token.Name == "css" || token.Name == "js") {
    TStringArray& files = token.Name == "css" ? Doc->Css : Doc->Js;
    for (std::string& file : SplitFileList(token.Text)) files.push_back(std::move(file));
  }
}

// {# import "path" as Alias #}: byte i (0-based) of the body lies at ContentPos + i.
void TParser::ParseImport(const TToken& token) {
  const std::string_view text = token.Text;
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
    ApplyWhitespaceControl(node.Body.get());
    ApplyWhitespaceControl(node.ElseBody.get());
    for (TBranch& branch : node.Branches) ApplyWhitespaceControl(branch.Body.get());
    if (node.Fills != nullptr) {
      for (auto& fill : node.Fills->Items) ApplyWhitespaceControl(fill->Body.get());
    }
  }
}

void TrimLeadingText(TNodeList& list, int index) {
  for (; index < list.Count() && list.GetItem(index).Kind == nkText; ++index) {
    std::string& text = list.GetItem(index).Text;
    text.erase(0, text.size() - TrimLeftWs(text).size());
    if (!text.empty()) return;
  }
}

void TrimTrailingText(TNodeList& list, int index) {
  for (; index >= 0 && list.GetItem(index).Kind == nkText; --index) {
    std::string& text = list.GetItem(index).Text;
    text.resize(TrimRightWs(text).size());
    if (!text.empty()) return;
  }
}

}  // namespace vantle
