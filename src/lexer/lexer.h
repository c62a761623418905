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

#include "util/util.h"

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
// given to Lex (a CR LF pair counts as two bytes). Tokens from Lex own their
// strings, so they stay valid after the source buffer is gone. The small fields come
// first so that no padding is wasted: a template can hold millions of tokens.
struct TToken {
  TTokenKind Kind = tkText;
  std::int32_t Pos = 0;         // first byte of the construct ({ of {{ {% {#, < of a tag) or of the text run
  std::int32_t ContentPos = 0;  // first byte of Text in the source, 0 when the kind has none
  bool SelfClosing = false;     // tkTag ended with "/>"
  bool TrimLeft = false;        // "-" directly after the opening delimiter
  bool TrimRight = false;       // "-" directly before the closing delimiter
  std::string Text;  // payload: text run, expression, statement arguments, raw content, declaration body
  // The payload as the lexer hands it out (Next): a slice of the source
  // where the payload is one unchanged, else a view of Text. Text itself is
  // filled only for payloads that had to be made; Lex and Run fill it for
  // every token and leave Payload empty.
  std::string_view Payload;
  std::string Name;  // statement name, tag name or declaration keyword
  TAttrArray Attrs;  // tkTag only, in source order
};

using TTokenArray = std::vector<TToken>;

// Lexes the complete template `source`; `fileName` is used only in error
// messages. Throws ECompileError at the first lexical error. The source need
// only live for the duration of the call.
TTokenArray Lex(const std::string& fileName, std::string_view source);

// State of one lexing run. Tokens come one at a time (Start, then Next), so
// a caller that consumes them in order never holds the whole token array of
// a large template; Run collects them all.
class TLexer {
 public:
  // The main loop: scans `src` and returns its tokens.
  TTokenArray Run(const std::string& fileName, std::string_view src);

  // Begins lexing `src`, which must outlive every later call of Next.
  // `facts`, when given, are those of `src` (FindSourceFacts), found already.
  void Start(const std::string& fileName, std::string_view src, const TSourceFacts* facts = nullptr);
  // The next token, or null once the template is exhausted. It lives in the
  // lexer and stays valid until the next call, which reuses it (the caller
  // may move its strings out meanwhile). Throws ECompileError at a lexical
  // error, as Lex does.
  TToken* Next();
  // Lexes the rest of the template without keeping tokens, so that a
  // lexical error further on is raised.
  void Drain();
  // True while header declarations may still come: only blank text and
  // comments have been seen so far.
  bool InHeader() const { return AtTop; }

 private:
  // One turn of the main loop: jumps to the next "{" or "<" and emits the
  // text before it and the construct found there; at the end of the source,
  // the last text run.
  void Step();

  // Every position below is 1-based; Byte(p) is the byte at position p.
  char Byte(std::int32_t p) const { return Src[static_cast<std::size_t>(p - 1)]; }
  std::string_view Slice(std::int32_t start, std::int32_t stop) const;
  std::int32_t FindByte(char c, std::int32_t from) const;  // 0 when absent
  // Whether the bytes at `p` may open a construct: "{" before "{", "%" or
  // "#", "<" before an upper-case letter, or before "/" and one.
  bool MayOpenConstruct(std::int32_t p) const;
  // The first position at or after `from` that MayOpenConstruct accepts; 0 when none.
  std::int32_t FindConstructStart(std::int32_t from) const;
  // The first byte at or after `from` that is `a`, `b` or `c`; Len + 1 when none.
  std::int32_t FindAnyOf3(std::int32_t from, char a, char b, char c) const;
  std::int32_t SkipBlanks(std::int32_t p, std::int32_t stop) const;

  [[noreturn]] void Fail(std::int32_t pos, const std::string& msg) const;
  // The next free slot of the queue, reset to an empty token of `kind` at
  // `pos`; its strings keep their capacity from earlier tokens.
  TToken& NewToken(TTokenKind kind, std::int32_t pos);
  void EmitText(std::int32_t start, std::int32_t stop);

  // Expressions, statements, comments, declarations and raw text.
  std::int32_t FindExprEnd(std::int32_t start);
  std::int32_t ScanExpr(std::int32_t p);
  std::int32_t ScanComment(std::int32_t p) const;
  bool EmitDeclaration(std::int32_t p, std::int32_t e);
  void EmitComment(std::int32_t p, std::int32_t e);
  std::int32_t ScanStmt(std::int32_t p);
  std::int32_t FindStmtEnd(std::int32_t p) const;
  // Position of the quote closing the string opened at `open` (a backslash
  // takes the next byte with it); Len + 1 when the string never closes.
  std::int32_t StringEnd(std::int32_t open) const;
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
  std::string_view Src;  // owned by the caller of Lex / Start
  std::int32_t Len = 0;
  // Src holds a CR byte somewhere: only then may a text run need its line
  // ends normalised (one search of the whole source instead of one per run).
  bool HasCR = false;
  // Tokens emitted by the current Step and not yet handed out by Next (a
  // text run and the construct after it, at most) are Queue[QueueHead] to
  // Queue[QueueSize - 1]. The slots are reused, so strings keep their
  // buffers from token to token.
  static constexpr std::size_t kQueueSlots = 4;
  TTokenArray Queue;
  std::size_t QueueHead = 0;
  std::size_t QueueSize = 0;
  // Main-loop state between steps: the scan position, the first byte of
  // literal text not yet emitted, and whether the declaration zone at the
  // top of the file is still open.
  std::int32_t Cursor = 1;
  std::int32_t TextStart = 1;
  bool AtTop = true;
  bool Done = true;
  std::string BracketStack;  // FindExprEnd's open brackets, reused across expressions
};

}  // namespace vantle
