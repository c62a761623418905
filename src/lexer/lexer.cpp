// The template lexer. The main loop jumps from construct to construct:
// literal text is passed sixteen bytes at a time (FindConstructStart), never
// byte by byte, and a text run is handed out as a view of the source when
// the construct that ends it is found. Nothing here recurses.
#include "lexer/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "util/errors.h"
#include "util/util.h"

namespace vantle {

namespace {

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return IsUpper(c) || IsLower(c); }
bool IsMarker(char c) { return c == '-' || c == '+'; }

bool IsStmtNameByte(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }
bool IsDeclKeywordByte(char c) { return IsLower(c) || c == '_'; }
bool IsTagNameByte(char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' || c == ':' || c == '$';
}
bool IsAttrNameByte(char c) { return IsTagNameByte(c) || c == '@'; }
bool IsAttrNameStart(char c) { return IsLetter(c) || c == '_' || c == ':' || c == '@' || c == '$'; }

bool IsDeclKeyword(std::string_view s) { return s == "def" || s == "import" || s == "css" || s == "js"; }

// Plain right trim: drops trailing bytes up to 0x20.
std::string_view TrimRightPlain(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

// Replaces every "#" comment outside quotes, up to the next LF, by blanks.
// Quotes have no escapes here, except with `escapes` (for a def body, whose
// literals are Python's: there '\'#' holds a quote and a "#").
void BlankOutLineComments(std::string& body, bool escapes) {
  if (body.find('#') == std::string::npos) return;  // most declarations have no comment
  char quote = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && escapes) {
        ++i;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      while (i < body.size() && body[i] != '\n') body[i++] = ' ';
    }
  }
}

}  // namespace

TTokenArray Lex(const std::string& fileName, std::string_view source) {
  TLexer lexer;
  return lexer.Run(fileName, source);
}

// ---------------------------------------------------------------------------
// Driver

std::string_view TLexer::Slice(std::int32_t start, std::int32_t stop) const {
  return Src.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(stop - start));
}

std::int32_t TLexer::FindByte(char c, std::int32_t from) const {
  if (from > Len) return 0;
  const char* begin = Src.data() + (from - 1);
  const void* hit = std::memchr(begin, c, static_cast<std::size_t>(Len - from + 1));
  if (hit == nullptr) return 0;
  return from + static_cast<std::int32_t>(static_cast<const char*>(hit) - begin);
}

bool TLexer::MayOpenConstruct(std::int32_t p) const {
  if (p >= Len) return false;
  const char next = Byte(p + 1);
  if (Byte(p) == '{') return next == '{' || next == '%' || next == '#';
  return Byte(p) == '<' && (IsUpper(next) || (next == '/' && p + 2 <= Len && IsUpper(Byte(p + 2))));
}

std::int32_t TLexer::FindConstructStart(std::int32_t from) const {
  // Literal text is passed sixteen bytes at a time, and only the places
  // MayOpenConstruct accepts stop the scan: the "<" of lower-case HTML
  // tags, which fill most templates, does not.
  const char* const s = Src.data();
  const std::size_t n = static_cast<std::size_t>(Len);
  std::size_t i = static_cast<std::size_t>(std::max(from, 1) - 1);
  for (; i + TByteBlock::kSize + 2 <= n; i += TByteBlock::kSize) {
    const TByteBlock at(s + i);
    const TByteBlock next(s + i + 1);
    const TByteBlock afterNext(s + i + 2);
    const TByteBlock::TLanes braces = at.Is('{') & (next.Is('{') | next.Is('%') | next.Is('#'));
    const TByteBlock::TLanes tags =
        at.Is('<') & (next.IsBetween('A', 'Z') | (next.Is('/') & afterNext.IsBetween('A', 'Z')));
    if (const std::uint32_t mask = (braces | tags).Mask(); mask != 0)
      return static_cast<std::int32_t>(i + static_cast<std::size_t>(std::countr_zero(mask))) + 1;
  }
  for (std::int32_t p = static_cast<std::int32_t>(i) + 1; p <= Len; ++p)
    if (MayOpenConstruct(p)) return p;
  return 0;
}

std::int32_t TLexer::FindAnyOf3(std::int32_t from, char a, char b, char c) const {
  // Literal text and statement heads run long between the bytes sought, so
  // they are passed sixteen bytes at a time.
  const char* const s = Src.data();
  const std::size_t n = static_cast<std::size_t>(Len);
  std::size_t i = static_cast<std::size_t>(std::max(from, 1) - 1);
  for (; i + TByteBlock::kSize <= n; i += TByteBlock::kSize) {
    const TByteBlock block(s + i);
    const std::uint32_t mask = (block.Is(a) | block.Is(b) | block.Is(c)).Mask();
    if (mask != 0) return static_cast<std::int32_t>(i + static_cast<std::size_t>(std::countr_zero(mask))) + 1;
  }
  for (; i < n; ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return static_cast<std::int32_t>(i) + 1;
  return Len + 1;
}

std::int32_t TLexer::SkipBlanks(std::int32_t p, std::int32_t stop) const {
  while (p < stop && IsBlankByte(Byte(p))) ++p;
  return p;
}

void TLexer::Fail(std::int32_t pos, const std::string& msg) const { CompileError(FileName, Src, pos, msg); }

TToken& TLexer::NewToken(TTokenKind kind, std::int32_t pos) {
  if (QueueSize == kQueueSlots) throw std::logic_error("lexer queue overflow");
  TToken& token = Queue[QueueSize++];
  token.Kind = kind;
  token.Pos = pos;
  token.ContentPos = 0;
  token.SelfClosing = false;
  token.TrimLeft = false;
  token.TrimRight = false;
  token.Text.clear();
  token.Payload = {};
  token.Name.clear();
  // Only a tag has attributes: the slot of one is emptied when next used.
  if (!token.Attrs.empty()) [[unlikely]] token.Attrs.clear();
  return token;
}

void TLexer::EmitText(std::int32_t start, std::int32_t stop) {
  if (stop <= start) return;
  TToken& token = NewToken(tkText, start);
  token.ContentPos = start;
  const std::string_view text = Slice(start, stop);
  if (!HasCR || std::memchr(text.data(), '\r', text.size()) == nullptr) {
    token.Payload = text;
  } else {
    token.Text = NormalizeNewlines(text);
    token.Payload = token.Text;
  }
}

TTokenArray TLexer::Run(const std::string& fileName, std::string_view src) {
  Start(fileName, src);
  TTokenArray tokens;
  while (TToken* token = Next()) {
    if (tokens.size() == tokens.capacity()) tokens.reserve(tokens.size() * 2 + 16);
    // The array outlives the source: each payload becomes the token's own.
    std::string text(token->Payload);
    token->Text = std::move(text);
    token->Payload = {};
    tokens.push_back(std::move(*token));
  }
  return tokens;
}

void TLexer::Start(const std::string& fileName, std::string_view src, const TSourceFacts* facts) {
  FileName = fileName;
  Src = src;
  QueueHead = 0;
  QueueSize = 0;
  // A step queues two tokens at most. The slots are made once and never
  // move, so a payload may view its own token's Text.
  if (Queue.empty()) Queue.resize(kQueueSlots);
  Done = true;
  if (src.size() > kMaxTemplateSize) Fail(1, "Template too large");
  Len = static_cast<std::int32_t>(src.size());
  HasCR = facts ? facts->HasCR : std::memchr(src.data(), '\r', src.size()) != nullptr;
  Cursor = 1;
  TextStart = 1;
  AtTop = true;
  Done = false;
}

TToken* TLexer::Next() {
  while (QueueHead == QueueSize) {
    if (Done) return nullptr;
    QueueHead = 0;
    QueueSize = 0;
    try {
      Step();
    } catch (...) {
      Done = true;  // the error ends the run: Drain must not raise it again
      throw;
    }
  }
  return &Queue[QueueHead++];
}

void TLexer::Drain() {
  while (Next() != nullptr) {
  }
}

void TLexer::Step() {
  std::int32_t& i = Cursor;
  for (;;) {
    if (i > Len) break;
    const std::int32_t p = FindConstructStart(i);
    if (p == 0) break;
    i = p;

    if (Byte(p) == '{' && p < Len) {
      char next = Byte(p + 1);
      if (next == '{' || next == '%') {
        AtTop = false;
        EmitText(TextStart, p);
        i = next == '{' ? ScanExpr(p) : ScanStmt(p);
        TextStart = i;
        return;
      }
      if (next == '#') {
        // Only blank text may precede a declaration; comments keep the zone open.
        if (AtTop && !IsBlank(Slice(TextStart, p))) AtTop = false;
        EmitText(TextStart, p);
        std::int32_t e = ScanComment(p);
        if (!AtTop || !EmitDeclaration(p, e)) EmitComment(p, e);
        i = e;
        TextStart = e;
        return;
      }
      i = p + 1;
    } else if (Byte(p) == '<') {
      bool open = IsTagStart(p);  // excludes a close tag: the byte after "<" differs
      if (open || IsCloseTagStart(p)) {
        AtTop = false;
        EmitText(TextStart, p);
        i = open ? ScanTag(p) : ScanCloseTag(p);
        TextStart = i;
        return;
      }
      i = p + 1;
    } else {
      i = p + 1;  // a "{" in the last byte
    }
  }
  EmitText(TextStart, Len + 1);
  Done = true;

  // The line feed that ends the file is not part of the template's output.
  // A text run is always handed out together with the construct after it,
  // so the last token of the file is text only when this run was emitted.
  if (QueueSize > 0) {
    TToken& last = Queue[QueueSize - 1];
    if (last.Kind == tkText && !last.Payload.empty() && last.Payload.back() == '\n') last.Payload.remove_suffix(1);
  }
}

// ---------------------------------------------------------------------------
// Expressions, statements, comments, declarations and raw text

// Position of the first "}" of the "}}" closing an expression whose text
// starts at `start`. Strings (with backslash escapes) are skipped, and a "}"
// closing an open "{" does not count, so dictionaries may appear inside.
std::int32_t TLexer::FindExprEnd(std::int32_t start) {
  // The bytes that matter here; names, numbers and operators between them
  // are passed sixteen at a time, and near the end of the source by a table
  // lookup each.
  static constexpr std::array<bool, 256> kMarks = [] {
    std::array<bool, 256> marks{};
    for (unsigned char c : std::string_view("\"'()[]{}")) marks[c] = true;
    return marks;
  }();
  BracketStack.clear();
  // The byte at `at` matters: it opens or closes a bracket, or opens a
  // string, which is passed whole (`at` moves to its closing quote). True
  // when it is the first "}" of the closing "}}".
  const auto visit = [&](std::int32_t& at) {
    const char c = Byte(at);
    switch (c) {
      case '"':
      case '\'':
        at = StringEnd(at);
        return false;
      case '(':
      case '[':
      case '{':
        BracketStack.push_back(c);
        return false;
      case ')':
      case ']':
        // Brackets are not matched by type: any closer pops.
        if (!BracketStack.empty()) BracketStack.pop_back();
        return false;
      case '}':
        if (!BracketStack.empty() && BracketStack.back() == '{') {
          BracketStack.pop_back();
          return false;
        }
        return at < Len && Byte(at + 1) == '}';
      default:
        return false;
    }
  };
  const char* const s = Src.data();
  for (std::int32_t i = start; i <= Len; ++i) {
    if (static_cast<std::size_t>(i) - 1 + TByteBlock::kSize <= static_cast<std::size_t>(Len)) {
      // Sixteen bytes at a time; the brackets of a block are all taken from
      // one mask, and only a string moves the scan on from where it ends.
      const TByteBlock block(s + i - 1);
      std::uint32_t mask = (block.Is('"') | block.Is('\'') | block.Is('(') | block.Is(')') | block.Is('[') |
                            block.Is(']') | block.Is('{') | block.Is('}'))
                               .Mask();
      std::int32_t at = i;
      for (; mask != 0; mask &= mask - 1) {
        at = i + std::countr_zero(mask);
        const std::int32_t found = at;
        if (visit(at)) return at;
        if (at != found) break;  // a string, passed
      }
      i = mask != 0 ? at : i + static_cast<std::int32_t>(TByteBlock::kSize) - 1;
      continue;
    }
    if (kMarks[static_cast<unsigned char>(Byte(i))] && visit(i)) return i;
  }
  Fail(start - 2, "Unclosed `{{`");
}

std::int32_t TLexer::ScanExpr(std::int32_t p) {
  std::int32_t e = FindExprEnd(p + 2);
  std::int32_t a = p + 2;
  std::int32_t b = e;
  TToken& token = NewToken(tkExpr, p);
  if (a < b && Byte(a) == '-') token.TrimLeft = true;
  if (a < b && IsMarker(Byte(a))) ++a;
  if (b > a && Byte(b - 1) == '-') token.TrimRight = true;
  if (b > a && IsMarker(Byte(b - 1))) --b;
  token.ContentPos = a;
  token.Payload = Slice(a, b);
  return e + 2;
}

// Position after the first "#}" from p + 2 on; quotes and nesting play no part.
std::int32_t TLexer::ScanComment(std::int32_t p) const {
  for (std::int32_t i = FindByte('#', p + 2); i != 0; i = FindByte('#', i + 1)) {
    if (i < Len && Byte(i + 1) == '}') return i + 2;
  }
  Fail(p, "Unclosed `{#`");
}

bool TLexer::EmitDeclaration(std::int32_t p, std::int32_t e) {
  std::int32_t a = p + 2;
  std::int32_t b = e - 2;
  if (a < b && Byte(a) == '-') ++a;
  if (b > a && Byte(b - 1) == '-') --b;
  a = SkipBlanks(a, b);

  std::int32_t k = a;
  while (k < b && IsDeclKeywordByte(Byte(k))) ++k;
  std::string_view keyword = Slice(a, k);
  if (!IsDeclKeyword(keyword) || k >= b || !IsBlankByte(Byte(k))) return false;

  std::int32_t bodyStart = SkipBlanks(k, b);
  std::string body(Slice(bodyStart, b));
  BlankOutLineComments(body, keyword == "def");
  body.resize(TrimRightPlain(body).size());
  if (body.empty()) return false;

  TToken& token = NewToken(tkDecl, p);
  token.Name.assign(keyword);
  token.Text = std::move(body);
  token.Payload = token.Text;
  token.ContentPos = bodyStart;
  token.TrimLeft = Byte(p + 2) == '-';
  token.TrimRight = p + 2 < e - 3 && Byte(e - 3) == '-';
  return true;
}

void TLexer::EmitComment(std::int32_t p, std::int32_t e) {
  TToken& token = NewToken(tkComment, p);
  token.ContentPos = p;
  token.TrimLeft = Byte(p + 2) == '-';
  token.TrimRight = p + 2 < e - 3 && Byte(e - 3) == '-';
}

// Position of the "%" of the "%}" ending the statement opened at p; a "%}"
// inside a string (with backslash escapes) does not count.
std::int32_t TLexer::FindStmtEnd(std::int32_t p) const {
  for (std::int32_t i = FindAnyOf3(p + 2, '"', '\'', '%'); i <= Len; i = FindAnyOf3(i + 1, '"', '\'', '%')) {
    if (Byte(i) != '%') i = StringEnd(i);
    else if (i < Len && Byte(i + 1) == '}') return i;
  }
  Fail(p, "Unclosed `{%`");
}

std::int32_t TLexer::StringEnd(std::int32_t open) const {
  const char quote = Byte(open);
  std::int32_t i = FindAnyOf3(open + 1, quote, '\\', quote);
  while (i <= Len && Byte(i) == '\\') i = FindAnyOf3(i + 2, quote, '\\', quote);
  return i;
}

std::int32_t TLexer::ScanStmt(std::int32_t p) {
  std::int32_t r = FindStmtEnd(p);
  std::int32_t a = p + 2;
  std::int32_t e = r;
  bool trimLeft = a < e && Byte(a) == '-';
  if (a < e && IsMarker(Byte(a))) a = p + 3;
  bool trimRight = a < e && Byte(e - 1) == '-';
  if (a < e && IsMarker(Byte(e - 1))) --e;
  a = SkipBlanks(a, e);

  std::int32_t j = a;
  while (j < e && IsStmtNameByte(Byte(j))) ++j;
  if (j == a) Fail(p, "Empty statement");
  std::string_view name = Slice(a, j);
  // Whatever follows "raw" inside the statement is ignored.
  if (name == "raw") return ScanRaw(p, r + 2, trimLeft, trimRight);

  j = SkipBlanks(j, e);
  TToken& token = NewToken(tkStmt, p);
  token.Name.assign(name);
  token.ContentPos = j;
  token.Payload = TrimRightPlain(Slice(j, e));
  token.TrimLeft = trimLeft;
  token.TrimRight = trimRight;
  return r + 2;
}

// Captures the raw block whose content starts at `contentStart` up to the
// first well-formed {% endraw %}; `trimLeft` and `trimRight` are the flags of
// the {% raw %} statement at p.
std::int32_t TLexer::ScanRaw(std::int32_t p, std::int32_t contentStart, bool trimLeft, bool trimRight) {
  std::int32_t endPos = 0;
  bool endTrimLeft = false;
  bool endTrimRight = false;
  std::int32_t k = FindByte('{', contentStart);
  while (k != 0 && !MatchEndRaw(k, endPos, endTrimLeft, endTrimRight)) k = FindByte('{', k + 1);
  if (k == 0) Fail(p, "Unclosed `{% raw %}`");

  // Trimming before normalising gives the same bytes (CR and LF are both
  // trimmed) and saves a second copy.
  std::string_view content = Slice(contentStart, k);
  if (trimRight) content = TrimLeftWs(content);
  if (endTrimLeft) content = TrimRightWs(content);

  TToken& token = NewToken(tkRaw, p);
  token.ContentPos = contentStart;
  token.Text = NormalizeNewlines(content);
  token.Payload = token.Text;
  token.TrimLeft = trimLeft;
  token.TrimRight = endTrimRight;
  return endPos;
}

// Whether exactly "{%", an optional marker, blanks, "endraw", blanks, an
// optional marker and "%}" start at k.
bool TLexer::MatchEndRaw(std::int32_t k, std::int32_t& endPos, bool& endTrimLeft, bool& endTrimRight) const {
  static constexpr std::string_view kEndRaw = "endraw";
  constexpr auto kEndRawLen = static_cast<std::int32_t>(kEndRaw.size());
  endTrimLeft = false;
  endTrimRight = false;
  if (k + 1 > Len || Byte(k) != '{' || Byte(k + 1) != '%') return false;
  std::int32_t i = k + 2;
  if (i <= Len && IsMarker(Byte(i))) endTrimLeft = Byte(i++) == '-';
  i = SkipBlanks(i, Len + 1);
  if (i + kEndRawLen - 1 > Len || Slice(i, i + kEndRawLen) != kEndRaw) return false;
  i = SkipBlanks(i + kEndRawLen, Len + 1);
  if (i <= Len && IsMarker(Byte(i))) endTrimRight = Byte(i++) == '-';
  if (i + 1 > Len || Byte(i) != '%' || Byte(i + 1) != '}') return false;
  endPos = i + 2;
  return true;
}

// ---------------------------------------------------------------------------
// Component tags

// A "<" followed by an upper-case letter, more tag-name bytes, and then a
// blank, "/" or ">".
// Position after the run of tag-name bytes starting at i.
std::int32_t TLexer::SkipTagName(std::int32_t i) const {
  while (i <= Len && IsTagNameByte(Byte(i))) ++i;
  return i;
}

bool TLexer::IsTagStart(std::int32_t p) const {
  if (p + 1 > Len || !IsUpper(Byte(p + 1))) return false;
  std::int32_t i = SkipTagName(p + 2);
  if (i > Len) return false;
  char c = Byte(i);
  return IsBlankByte(c) || c == '/' || c == '>';
}

bool TLexer::IsCloseTagStart(std::int32_t p) const {
  return p + 2 <= Len && Byte(p + 1) == '/' && IsUpper(Byte(p + 2));
}

std::int32_t TLexer::ScanTag(std::int32_t p) {
  std::int32_t i = SkipTagName(p + 1);
  // Filled in place; should the tag turn out malformed, the error ends the run.
  TToken& token = NewToken(tkTag, p);
  token.Name.assign(Slice(p + 1, i));
  TAttrNameSet seen;  // local: its cost stays with the tag that filled it

  for (;;) {
    i = SkipBlanks(i, Len + 1);
    if (i > Len) Fail(p, "Unclosed `<" + token.Name + "`");
    char c = Byte(i);
    char next = i < Len ? Byte(i + 1) : '\0';
    if (c == '/' && next == '>') {
      token.SelfClosing = true;
      return i + 2;
    }
    if (c == '>') return i + 1;
    if (c == '{' && next == '#') {
      i = ScanComment(i);  // a comment inside the tag leaves no token
    } else if (IsAttrNameStart(c)) {
      i = ScanAttr(i, token, seen);
    } else {
      Fail(i, std::string("Unexpected `") + c + "` in `<" + token.Name + ">`");
    }
  }
}

// Reads the attribute whose name starts at `i` into `tag` and returns the
// position where the tag's scan resumes.
std::int32_t TLexer::ScanAttr(std::int32_t i, TToken& tag, TAttrNameSet& seen) {
  TAttr attr;
  attr.Pos = i;
  std::int32_t j = i;
  while (j <= Len && IsAttrNameByte(Byte(j))) ++j;
  std::string_view name = Slice(i, j);
  attr.Name = name;
  std::int32_t resume = j;

  std::int32_t k = SkipBlanks(j, Len + 1);
  if (k <= Len && Byte(k) == '=') {
    k = SkipBlanks(k + 1, Len + 1);
    if (k > Len) Fail(attr.Pos, "Attribute `" + attr.Name + "` has no value");
    char c = Byte(k);
    if (c == '"' || c == '\'') {
      std::int32_t q = k + 1;
      while (q <= Len && Byte(q) != c) q += Byte(q) == '\\' ? 2 : 1;
      if (q > Len) Fail(k, "Unclosed string in attribute `" + attr.Name + "`");
      attr.Kind = akString;
      attr.ValuePos = k;
      attr.Value = Slice(k, q + 1);
      // The value is written into the module as a Python literal.
      if (const std::size_t bad = FindBadPyEscape(attr.Value, false); bad != std::string_view::npos) {
        Fail(k + static_cast<std::int32_t>(bad), InvalidEscapeMessage(std::string_view(attr.Value).substr(bad)));
      }
      resume = q + 1;
    } else if (c == '{' && k < Len && Byte(k + 1) == '{') {
      std::int32_t e = FindExprEnd(k + 2);
      attr.Kind = akExpr;
      attr.ValuePos = k + 2;
      attr.Value = Slice(k + 2, e);
      resume = e + 2;
    } else {
      Fail(k, "Attribute `" + attr.Name + "` value must be a quoted string or {{ expr }}");
    }
  }

  if (IsDuplicateAttr(tag.Attrs, name, seen)) {
    Fail(attr.Pos, "Duplicate attribute `" + attr.Name + "` on `" + tag.Name + "`");
  }
  // The list goes to the tag's node: room for a few at once, not grown one by one.
  if (tag.Attrs.empty()) tag.Attrs.reserve(4);
  tag.Attrs.push_back(std::move(attr));
  return resume;
}

// Whether `name` equals an earlier attribute name with "-" read as "_". A
// tag's first few attributes are compared directly; past that a hash set
// keeps the test linear.
bool TLexer::IsDuplicateAttr(const TAttrArray& earlier, std::string_view name, TAttrNameSet& seen) const {
  constexpr std::size_t kDirectCompareLimit = 16;
  if (earlier.size() < kDirectCompareLimit) {
    TAttrNameEqual equal;
    for (const TAttr& a : earlier) {
      if (equal(a.Name, name)) return true;
    }
    return false;
  }
  if (seen.empty()) {
    // Views into Src, which outlives the tag (the attributes' own strings may move).
    for (const TAttr& a : earlier) seen.insert(Slice(a.Pos, a.Pos + static_cast<std::int32_t>(a.Name.size())));
  }
  return !seen.insert(name).second;
}

std::int32_t TLexer::ScanCloseTag(std::int32_t p) {
  std::int32_t i = SkipTagName(p + 2);
  const std::string_view name = Slice(p + 2, i);
  i = SkipBlanks(i, Len + 1);
  if (i > Len || Byte(i) != '>') Fail(p, "Malformed `</" + std::string(name) + ">`");
  NewToken(tkEndTag, p).Name.assign(name);
  return i + 1;
}

// "-" and "_" hash and compare alike, so data-id and data_id collide.
std::size_t TLexer::TAttrNameHash::operator()(std::string_view s) const noexcept {
  std::size_t h = 14695981039346656037ull;  // FNV-1a
  for (char c : s) {
    h ^= static_cast<unsigned char>(c == '-' ? '_' : c);
    h *= 1099511628211ull;
  }
  return h;
}

bool TLexer::TAttrNameEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '-' ? '_' : a[i];
    char y = b[i] == '-' ? '_' : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace vantle
