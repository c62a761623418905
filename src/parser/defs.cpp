#include "parser/defs.h"

#include <array>

#include "parser/parser.h"
#include "util/errors.h"
#include "util/util.h"

namespace vantle {

namespace {

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameByte(char c) { return IsNameStart(c) || IsDigit(c); }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Words a default value may use besides literals and its own bound names.
constexpr std::array<std::string_view, 14> kAllowedWords = {
    "and", "else", "for", "if", "in", "is", "lambda", "len", "max", "min", "not", "or", "pow", "sum"};

bool IsAllowedWord(std::string_view word) {
  for (std::string_view allowed : kAllowedWords) {
    if (word == allowed) return true;
  }
  return false;
}

// The identifier starting at `k` (whose first byte starts one) ends here.
size_t IdentifierEnd(std::string_view text, size_t k) {
  while (k < text.size() && IsNameByte(text[k])) ++k;
  return k;
}

// A number starting at a digit runs over dots, digits, letters and `_`; an
// exponent's sign belongs to it, so 1e-5, 0x1F and 2j stay whole.
size_t NumberEnd(std::string_view text, size_t k) {
  while (k < text.size()) {
    const char c = text[k];
    if ((c == 'e' || c == 'E') && k + 1 < text.size() && (text[k + 1] == '+' || text[k + 1] == '-')) {
      k += 2;
    } else if (c == '.' || IsNameByte(c)) {
      ++k;
    } else {
      break;
    }
  }
  return k;
}

// The Python spelling of a default-value word, or empty when the word is
// not allowed on its own.
std::string_view RewriteWord(std::string_view word, const TBoundNames& bound) {
  if (word == "true" || word == "True") return "True";
  if (word == "false" || word == "False") return "False";
  if (word == "none" || word == "None") return "None";
  if (IsAllowedWord(word) || bound.contains(word)) return word;
  return {};
}

// Index of the first `stop` outside strings (with backslash escapes) and at
// bracket depth 0, or text.size(). Depth may go negative; then nothing stops.
size_t FindOutsideNesting(std::string_view text, size_t from, char stop) {
  char quote = 0;
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (IsQuote(c)) {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == stop && depth == 0) {
      return i;
    }
  }
  return text.size();
}

// The letters directly before the literal at text[k] when they are a string
// prefix (a word of at most two letters), else nothing.
std::string_view LiteralPrefix(std::string_view text, size_t k) {
  size_t start = k;
  while (start > 0 && k - start < 3 && IsNameByte(text[start - 1])) --start;
  if (k - start > 2 || (start > 0 && IsNameByte(text[start - 1]))) return {};
  const std::string_view prefix = text.substr(start, k - start);
  for (const char c : prefix)
    if (IsDigit(c) || c == '_') return {};
  return prefix;
}

// Fails at the first escape of the literal text[k, end) that Python cannot
// read; raw literals have none, and bytes literals only \x.
void CheckEscapes(const std::string& fileName, std::string_view source, std::string_view text, size_t k,
                  size_t end, int pos) {
  const std::string_view prefix = LiteralPrefix(text, k);
  if (prefix.find_first_of("rR") != std::string_view::npos) return;
  const std::string_view literal = text.substr(k, end - k);
  const size_t bad = FindBadPyEscape(literal, prefix.find_first_of("bB") != std::string_view::npos);
  if (bad != std::string_view::npos) {
    CompileError(fileName, source, pos + static_cast<int>(k + bad), InvalidEscapeMessage(literal.substr(bad)));
  }
}

constexpr size_t kMaxBracketDepth = 190;

// Checks an annotation or default text (starting at source position `pos`)
// as a part of the signature, which Python reads as one bracketed list. It
// fails at the first bracket that does not pair with another of its kind in
// the same text (the list would end early or stay open), at a literal that
// does not close or holds an escape Python cannot read, at bytes outside
// ASCII outside the literals, and at a comma outside brackets, which would
// start another parameter (the split at commas knows no triple quotes, so
// '''a'b''', * reaches here whole).
void CheckSignaturePart(const std::string& fileName, std::string_view source, std::string_view text, int pos) {
  const auto fail = [&](size_t index, char byte, const char* what) {
    CompileError(fileName, source, pos + static_cast<int>(index),
                 std::string(what) + " `" + byte + "` in `{# def #}`");
  };
  std::vector<size_t> open;  // indexes of the brackets not closed yet
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (IsQuote(c)) {
      const size_t end = SkipPyString(text, k);
      if (end == 0) CompileError(fileName, source, pos + static_cast<int>(k), "Unclosed string");
      CheckEscapes(fileName, source, text, k, end, pos);
      k = end - 1;
    } else if (c == '(' || c == '[' || c == '{') {
      // Python refuses brackets 200 deep in a line; the signature opens one.
      if (open.size() == kMaxBracketDepth) {
        CompileError(fileName, source, pos + static_cast<int>(k), "Expression is nested too deeply");
      }
      open.push_back(k);
    } else if (c == ')' || c == ']' || c == '}') {
      const char opener = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (open.empty() || text[open.back()] != opener) fail(k, c, "Unmatched");
      open.pop_back();
    } else if (c == ',' && open.empty()) {
      fail(k, c, "Unexpected");
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // Outside literals, where Python would take it for a name (one that
      // no check here looks at, and that may stand for another: Python
      // folds ｅｖａｌ to eval) or refuse it (U+2028).
      size_t end = k;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      CompileError(fileName, source, pos + static_cast<int>(k),
                   "Unexpected `" + std::string(text.substr(k, end - k)) + "` in `{# def #}`");
    }
  }
  if (!open.empty()) fail(open.back(), text[open.back()], "Unclosed");
}

// Names the generated signature gives parameters of its own.
constexpr std::array<std::string_view, 3> kGeneratedParams = {"_globals", "_fills", "_extra"};

// A name Python cannot take as a parameter of the render function: a keyword
// or `__debug__`, or one of the parameters every render function has.
bool IsUnusableArgName(std::string_view name) {
  if (IsUnbindablePyName(name)) return true;
  for (std::string_view generated : kGeneratedParams) {
    if (name == generated) return true;
  }
  return false;
}

// Adds the trimmed piece text[begin, end) as an argument, unless it is empty
// or declares none. A name given twice fails at its second occurrence, since
// Python refuses a function with a repeated parameter.
void AddPiece(const TDocument& doc, size_t begin, size_t end, TArgArray& args, TSeenNames& names) {
  const std::string_view raw = std::string_view(doc.DefText).substr(begin, end - begin);
  const std::string_view piece = Trim(raw);
  if (piece.empty()) return;
  const size_t pieceStart = begin + static_cast<size_t>(piece.data() - raw.data());
  // The name is looked at first, so that errors come in the order of the text.
  const size_t nameAt = std::min(piece.find_first_not_of(" */"), piece.size());
  const std::string_view name = piece.substr(nameAt, IdentifierEnd(piece, nameAt) - nameAt);
  if (!name.empty() && !names.Add(name)) {
    CompileError(doc.FileName, doc.Source, doc.DefPos + static_cast<int>(pieceStart + nameAt),
                 "Duplicate argument `" + std::string(name) + "` in `{# def #}`");
  }
  TArg arg;
  if (ParseArg(doc, piece, pieceStart, arg)) args.push_back(std::move(arg));
}

}  // namespace

size_t TFoldedNameHash::operator()(std::string_view s) const {
  size_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : s) {
    hash ^= static_cast<unsigned char>(AsciiLower(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

bool TFoldedNameEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

TArgArray ParseDefArgs(const TDocument& doc) {
  TArgArray args;
  if (!doc.HasDef) return args;
  const std::string_view text = doc.DefText;
  // A splitting comma leaves no open string and depth 0, so each piece's
  // search can start afresh.
  TSeenNames names;  // views into doc.DefText
  size_t begin = 0;
  for (;;) {
    const size_t comma = FindOutsideNesting(text, begin, ',');
    AddPiece(doc, begin, comma, args, names);
    if (comma == text.size()) break;
    begin = comma + 1;
  }
  return args;
}

namespace {

// Appends a literal of a def declaration made fit for one line; `out` ends
// with its `prefix`. A raw literal has no escape to write a line break or a
// NUL with, and turning them into escapes would change its value, so a raw
// literal holding any becomes the plain literal of the same value: the r
// leaves the prefix and the bytes between the quotes are escaped.
void AppendDefLiteral(std::string& out, std::string_view prefix, std::string_view literal) {
  const bool raw = prefix.find_first_of("rR") != std::string_view::npos;
  const bool format = prefix.find_first_of("fF") != std::string_view::npos;
  if (!raw || format || literal.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    AppendOneLineLiteral(out, literal);
    return;
  }
  out.resize(out.size() - prefix.size());
  for (const char c : prefix)
    if (c != 'r' && c != 'R') out += c;
  const size_t quotes = literal.size() >= 6 && literal[1] == literal[0] && literal[2] == literal[0] ? 3 : 1;
  AppendPyStr(out, literal.substr(quotes, literal.size() - 2 * quotes));
}

// `text` with its string literals made fit for one line of Python (an
// annotation is copied into the function signature as written).
std::string OneLineStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t k = 0;
  while (k < text.size()) {
    if (!IsQuote(text[k])) {
      out.push_back(text[k++]);
      continue;
    }
    const size_t end = SkipPyString(text, k);
    if (end == 0) {
      out.append(text.substr(k));
      break;
    }
    AppendDefLiteral(out, LiteralPrefix(text, k), text.substr(k, end - k));
    k = end;
  }
  return out;
}

}  // namespace

bool ParseArg(const TDocument& doc, std::string_view piece, size_t pieceStart, TArg& arg) {
  arg = TArg{};
  const auto sourcePos = [&](size_t index) { return doc.DefPos + static_cast<int>(pieceStart + index); };
  const auto fail = [&](size_t index, const std::string& message) {
    CompileError(doc.FileName, doc.Source, sourcePos(index), message);
  };
  size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || piece[i] == '*' || piece[i] == '/')) ++i;
  if (i == piece.size()) return false;
  if (!IsNameStart(piece[i])) fail(i, "Invalid argument name in `{# def #}`");
  const size_t nameEnd = IdentifierEnd(piece, i);
  arg.Name = piece.substr(i, nameEnd - i);
  if (IsUnusableArgName(arg.Name)) fail(i, "`" + arg.Name + "` cannot be an argument name");
  i = nameEnd;
  while (i < piece.size() && IsBlankByte(piece[i])) ++i;
  if (i < piece.size() && piece[i] == ':') {
    const size_t start = i + 1;
    i = FindOutsideNesting(piece, start, '=');
    const std::string_view annotation = piece.substr(start, i - start);
    CheckSignaturePart(doc.FileName, doc.Source, annotation, sourcePos(start));
    arg.Annotation = OneLineStrings(Trim(annotation));
  }
  if (i < piece.size() && piece[i] == '=') {
    arg.HasDefault = true;
    arg.Default = PythonDefault(doc.FileName, doc.Source, piece.substr(i + 1), sourcePos(i + 1));
  } else if (i < piece.size()) {
    fail(i, "Unexpected `" + std::string(1, piece[i]) + "` in `{# def #}`");
  }
  return true;
}

std::string PythonDefault(const std::string& fileName, std::string_view source, std::string_view text,
                          int pos) {
  const auto fail = [&](size_t index, const std::string& message) {
    CompileError(fileName, source, pos + static_cast<int>(index), message);
  };
  TBoundNames bound;
  CollectBoundNames(text, bound);
  std::string out;
  out.reserve(text.size());
  size_t k = 0;
  while (k < text.size()) {
    const char c = text[k];
    size_t end = k + 1;
    if (IsQuote(c)) {
      end = SkipPyString(text, k);
      if (end == 0) fail(k, "Unclosed string");
      AppendDefLiteral(out, LiteralPrefix(text, k), text.substr(k, end - k));
    } else if (IsNameStart(c)) {
      end = IdentifierEnd(text, k);
      const std::string_view word = text.substr(k, end - k);
      const bool stringPrefix = end < text.size() && IsQuote(text[end]) && word.size() <= 2;
      const std::string_view written = stringPrefix ? word : RewriteWord(word, bound);
      if (written.empty()) fail(k, "Use of " + std::string(word) + " not allowed in the default value");
      out.append(written);
    } else if (IsDigit(c)) {
      end = NumberEnd(text, k);
      out.append(text.substr(k, end - k));
    } else {
      out.push_back(c);
    }
    k = end;
  }
  const std::string_view result = Trim(out);
  if (result.empty()) fail(0, "Missing default value");
  CheckSignaturePart(fileName, source, text, pos);
  return std::string(result);
}

size_t SkipPyString(std::string_view text, size_t k) {
  const char quote = text[k];
  const size_t width = k + 2 < text.size() && text[k + 1] == quote && text[k + 2] == quote ? 3 : 1;
  const std::string_view closing = text.substr(k, width);
  // As in Python, a backslash keeps the byte after it from closing the
  // literal, a triple-quoted one too: '''a\'''' holds a quote.
  for (size_t i = k + width; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text.substr(i, width) == closing) {
      return i + width;
    }
  }
  return 0;
}

void CollectBoundNames(std::string_view text, TBoundNames& names) {
  bool inFor = false;
  bool inLambda = false;
  size_t k = 0;
  while (k < text.size()) {
    const char c = text[k];
    if (IsQuote(c)) {
      k = SkipPyString(text, k);
      if (k == 0) return;
      continue;
    }
    if (inLambda && c == ':') inLambda = false;
    if (!IsNameStart(c)) {
      ++k;
      continue;
    }
    const size_t end = IdentifierEnd(text, k);
    const std::string_view word = text.substr(k, end - k);
    if (word == "for") {
      inFor = true;
    } else if (word == "lambda") {
      inLambda = true;
    } else if (word == "in" && inFor) {
      inFor = false;
    } else if (inFor || inLambda) {
      names.emplace(word);
    }
    k = end;
  }
}

}  // namespace vantle
