// The template lexer: turns the whole text of one ".vt" template into a flat
// array of tokens in source order (text, {{ }}, {% %}, raw blocks, comments,
// header declarations, component open and close tags). It knows no block
// structure; pairing and nesting are the parser's task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantle {

enum TTokenKind : std::int32_t {
  tkText = 0,     // literal text between constructs, newlines normalised
  tkExpr = 1,     // {{ expression }}
  tkStmt = 2,     // {% name arguments %} other than raw
  tkTag = 3,      // component open tag <Name ...> or <Name .../>
  tkEndTag = 4,   // component close tag </Name>
  tkDecl = 5,     // header declaration {# def/import/css/js ... #}
  tkComment = 6,  // any other {# ... #}
  tkRaw = 7,      // {% raw %} ... {% endraw %}
};

enum TAttrKind : std::int32_t {
  akBare = 0,    // name (no "=")
  akString = 1,  // name="text" or name='text'
  akExpr = 2,    // name={{ expr }}
};

// One attribute of a component open tag.
struct TAttr {
  std::string Name;      // exactly as written, dashes and prefixes (:, @, $) kept
  std::string Value;     // akString: the literal with both quotes; akExpr: text between {{ and }}, untrimmed
  TAttrKind Kind = akBare;
  std::int32_t Pos = 0;       // first byte of the name
  std::int32_t ValuePos = 0;  // opening quote (akString), first byte after {{ (akExpr), 0 (akBare)
};

using TAttrArray = std::vector<TAttr>;

// One token. Positions are 1-based byte offsets into the source exactly as
// given to Lex (a CR LF pair counts as two bytes). Tokens own their strings,
// so they stay valid after the source buffer is gone. The small fields come
// first so that no padding is wasted: a template can hold millions of tokens.
struct TToken {
  TTokenKind Kind = tkText;
  std::int32_t Pos = 0;         // first byte of the construct ({ of {{ {% {#, < of a tag) or of the text run
  std::int32_t ContentPos = 0;  // first byte of Text in the source, 0 when the kind has none
  bool SelfClosing = false;     // tkTag ended with "/>"
  bool TrimLeft = false;        // "-" directly after the opening delimiter
  bool TrimRight = false;       // "-" directly before the closing delimiter
  std::string Text;  // payload: text run, expression, statement arguments, raw content, declaration body
  std::string Name;  // statement name, tag name or declaration keyword
  TAttrArray Attrs;  // tkTag only, in source order
};

using TTokenArray = std::vector<TToken>;

// Lexes the complete template `source`; `fileName` is used only in error
// messages. Throws ECompileError at the first lexical error. The source need
// only live for the duration of the call.
TTokenArray Lex(const std::string& fileName, std::string_view source);

// State of one lexing run; made by Lex and discarded afterwards.
class TLexer {
 public:
  // The main loop: scans `src` and returns its tokens.
  TTokenArray Run(const std::string& fileName, std::string_view src);

 private:
  // Every position below is 1-based; Byte(p) is the byte at position p.
  char Byte(std::int32_t p) const { return Src[static_cast<std::size_t>(p - 1)]; }
  std::string_view Slice(std::int32_t start, std::int32_t stop) const;
  std::int32_t FindByte(char c, std::int32_t from) const;  // 0 when absent
  std::int32_t SkipBlanks(std::int32_t p, std::int32_t stop) const;

  [[noreturn]] void Fail(std::int32_t pos, const std::string& msg) const;
  void Emit(TToken&& token);
  void EmitText(std::int32_t start, std::int32_t stop);

  // Expressions, statements, comments, declarations and raw text.
  std::int32_t FindExprEnd(std::int32_t start);
  std::int32_t ScanExpr(std::int32_t p);
  std::int32_t ScanComment(std::int32_t p) const;
  bool EmitDeclaration(std::int32_t p, std::int32_t e);
  void EmitComment(std::int32_t p, std::int32_t e);
  std::int32_t ScanStmt(std::int32_t p);
  std::int32_t FindStmtEnd(std::int32_t p) const;
  std::int32_t ScanRaw(std::int32_t p, std::int32_t contentStart, bool trimLeft, bool trimRight);
  bool MatchEndRaw(std::int32_t k, std::int32_t& endPos, bool& endTrimLeft, bool& endTrimRight) const;

  // Component tags.
  std::int32_t SkipTagName(std::int32_t i) const;
  bool IsTagStart(std::int32_t p) const;
  bool IsCloseTagStart(std::int32_t p) const;
  // Attribute names compare with "-" and "_" taken as the same byte.
  struct TAttrNameHash {
    std::size_t operator()(std::string_view s) const noexcept;
  };
  struct TAttrNameEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };
  // Names (viewing Src) of one tag's attributes, filled only for tags with many.
  using TAttrNameSet = std::unordered_set<std::string_view, TAttrNameHash, TAttrNameEqual>;

  std::int32_t ScanTag(std::int32_t p);
  std::int32_t ScanAttr(std::int32_t i, TToken& tag, TAttrNameSet& seen);
  bool IsDuplicateAttr(const TAttrArray& earlier, std::string_view name, TAttrNameSet& seen) const;
  std::int32_t ScanCloseTag(std::int32_t p);

  std::string FileName;
  std::string_view Src;  // owned by the caller of Lex
  std::int32_t Len = 0;
  TTokenArray Tokens;
  std::string BracketStack;  // FindExprEnd's open brackets, reused across expressions
};

}  // namespace vantle
