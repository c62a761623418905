#include "util/util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "util/errors.h"

namespace vantle {

std::string TBuf::Join(std::string_view sep) const {
  if (Items.empty()) return {};
  size_t total = sep.size() * (Items.size() - 1);
  for (const std::string& item : Items) total += item.size();
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) out += sep;
    out += Items[i];
  }
  return out;
}

void TWriter::Line(std::string_view s) {
  StartLine() += s;
  EndLine();
}

void TWriter::Line(std::initializer_list<std::string_view> parts) {
  std::string& line = StartLine();
  for (const std::string_view part : parts) line += part;
  EndLine();
}

void TWriter::Append(const TWriter& other) {
  if (other.EntryCount == 0) return;
  Out += other.Out;
  ++EntryCount;
}

std::string TWriter::TakeText() {
  std::string text = std::move(Out);
  Out.clear();
  EntryCount = 0;
  return text;
}

namespace {

// Bytes a Python single-quoted literal cannot hold as they are: controls below 0x20, the quote, the backslash.
bool NeedsPyEscape(unsigned char c) { return c < 32 || c == '\'' || c == '\\'; }

// The bytes of `block` that need escaping: controls, the quote, the
// backslash, and with `DoubleBraces` the braces, which are doubled.
template <bool DoubleBraces>
std::uint32_t EscapeMask(const TByteBlock& block) {
  const TByteBlock::TLanes escaped = block.IsBelow(32) | block.Is('\'') | block.Is('\\');
  if constexpr (DoubleBraces) return (escaped | block.Is('{') | block.Is('}')).Mask();
  return escaped.Mask();
}

// Writes the escape of `c` at `q`; returns the end of what it wrote.
char* WritePyEscape(char* q, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  q[0] = '\\';
  switch (c) {
    case '\t': q[1] = 't'; return q + 2;
    case '\n': q[1] = 'n'; return q + 2;
    case '\r': q[1] = 'r'; return q + 2;
    case '\'': q[1] = '\''; return q + 2;
    case '\\': q[1] = '\\'; return q + 2;
    default:
      q[1] = 'x';
      q[2] = kHex[c >> 4];
      q[3] = kHex[c & 15];
      return q + 4;
  }
}

// AppendPyStrContent, and with `DoubleBraces` AppendFStringContent.
template <bool DoubleBraces>
void AppendEscaped(std::string& out, std::string_view s) {
  // The text is escaped in blocks into a buffer on the stack, long enough
  // for the worst case, and each block appended at once: an escape costs a
  // few stores rather than an append, and `out` is never grown ahead of
  // its text (which would fill the room with zeros first). Sixteen bytes
  // are checked at once and copied whole; the first byte to escape (or
  // double) among them is found from the mask.
  constexpr size_t kBlock = 1024;
  constexpr size_t kStep = TByteBlock::kSize;
  // An escape is at most 4 bytes; kStep more for a block copied whole.
  char buffer[4 * kBlock + kStep];
  const char* const p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t stop = std::min(n, i + kBlock);
    char* const begin = buffer;
    char* q = begin;
    while (i < stop) {
      if (n >= kStep) {
        // The last bytes of the text are read as the block that ends the
        // text, with the bytes already passed masked off.
        const size_t at = std::min(i, n - kStep);
        const size_t passed = i - at;
        const TByteBlock block(p + at);
        const std::uint32_t mask = EscapeMask<DoubleBraces>(block) >> passed;
        const size_t width = kStep - passed;
        if (passed == 0) std::memcpy(q, p + i, kStep);  // the usual case, a fixed-size copy
        else std::memcpy(q, p + i, width);
        if (mask == 0) {
          q += width;
          i += width;
          continue;
        }
        // The clean bytes before the escape are already in place.
        const size_t clean = static_cast<size_t>(std::countr_zero(mask));
        q += clean;
        i += clean;
      }
      const unsigned char c = static_cast<unsigned char>(p[i++]);
      if (NeedsPyEscape(c)) {
        q = WritePyEscape(q, c);
      } else {
        if (DoubleBraces && (c == '{' || c == '}')) *q++ = static_cast<char>(c);
        *q++ = static_cast<char>(c);
      }
    }
    out.append(begin, static_cast<size_t>(q - begin));
  }
}

}  // namespace

void AppendPyStrContent(std::string& out, std::string_view s) { AppendEscaped<false>(out, s); }

void AppendFStringContent(std::string& out, std::string_view s) { AppendEscaped<true>(out, s); }

void AppendPyStr(std::string& out, std::string_view s) {
  out += '\'';
  AppendPyStrContent(out, s);
  out += '\'';
}

std::string PyStr(std::string_view s) {
  std::string out;
  AppendPyStr(out, s);
  return out;
}

void AppendOneLineLiteral(std::string& out, std::string_view literal) {
  if (literal.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    out += literal;
    return;
  }
  for (size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '\\' && i + 1 < literal.size() && literal[i + 1] == '\0') {
      // A backslash before a NUL keeps both: an escaped backslash, then NUL.
      out += "\\\\\\x00";
      ++i;
    } else if (c == '\\' && i + 1 < literal.size()) {
      // An escape pair stays as written; a backslash before a line break
      // (CR LF counts as one) continues the line, which Python accepts.
      const size_t escaped = literal.compare(i + 1, 2, "\r\n") == 0 ? 2 : 1;
      out.append(literal, i, escaped + 1);
      i += escaped;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      out += c;
    }
  }
}

TWordSet::TWordSet(std::span<const std::string_view> words) {
  for (std::string_view word : words) {
    if (word.empty() || word.size() >= ByLength.size()) throw std::logic_error("TWordSet: word length");
    ByLength[word.size()].push_back(word);
  }
}

bool IsPyKeyword(std::string_view s) {
  static const TWordSet kKeywords = {
      "False", "None",   "True",    "and",      "as",       "assert", "async",  "await",    "break",
      "class", "continue", "def",   "del",      "elif",     "else",   "except", "finally",  "for",
      "from",  "global", "if",      "import",   "in",       "is",     "lambda", "nonlocal", "not",
      "or",    "pass",   "raise",   "return",   "try",      "while",  "with",   "yield"};
  return kKeywords.Contains(s);
}

bool IsUnbindablePyName(std::string_view s) { return s == "__debug__" || IsPyKeyword(s); }

static bool IsIdentStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
static bool IsIdentChar(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

bool IsPyIdentifier(std::string_view s) {
  if (s.empty() || !IsIdentStart(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!IsIdentChar(static_cast<unsigned char>(c))) return false;
  return !IsUnbindablePyName(s);
}

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The `count` bytes from `from` on are hex digits; their value goes to `value`.
bool ReadHex(std::string_view s, size_t from, size_t count, std::uint32_t& value) {
  if (from + count > s.size()) return false;
  value = 0;
  for (size_t k = from; k < from + count; ++k) {
    if (!IsHexDigit(s[k])) return false;
    const char c = s[k];
    value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return true;
}

// A \N{...} name, from the "{" on: letters, digits, blanks and dashes.
bool IsCharacterNameEscape(std::string_view s, size_t brace) {
  if (brace >= s.size() || s[brace] != '{') return false;
  const size_t close = s.find('}', brace + 1);
  if (close == std::string_view::npos || close == brace + 1) return false;
  for (size_t k = brace + 1; k < close; ++k) {
    const char c = s[k];
    if (!IsIdentChar(static_cast<unsigned char>(c)) && c != ' ' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::size_t FindBadPyEscape(std::string_view literal, bool bytes) {
  for (size_t k = literal.find('\\'); k != std::string_view::npos; k = literal.find('\\', k)) {
    const char kind = k + 1 < literal.size() ? literal[k + 1] : '\0';
    std::uint32_t value = 0;
    bool good = true;
    if (kind == 'x') {
      good = ReadHex(literal, k + 2, 2, value);
    } else if (!bytes && kind == 'u') {
      good = ReadHex(literal, k + 2, 4, value);
    } else if (!bytes && kind == 'U') {
      good = ReadHex(literal, k + 2, 8, value) && value <= 0x10FFFF;
    } else if (!bytes && kind == 'N') {
      good = IsCharacterNameEscape(literal, k + 2);
    }
    if (!good) return k;
    k += 2;  // the backslash and the byte it escapes
  }
  return std::string_view::npos;
}

std::string InvalidEscapeMessage(std::string_view escape) {
  return "Invalid escape `" + std::string(escape.substr(0, 2)) + "` in string";
}

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') return false;
  return true;
}

std::string NormalizeNewlines(std::string_view s) {
  const void* firstCr = std::memchr(s.data(), '\r', s.size());
  if (firstCr == nullptr) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

static bool IsWs(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimLeftWs(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsWs(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRightWs(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && IsWs(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string ReplaceChar(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

std::string StrRepeat(std::string_view s, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TStringArray Split(std::string_view s, char sep) {
  TStringArray pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    pieces.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
  pieces.emplace_back(s.substr(start));
  return pieces;
}

bool InList(std::string_view s, const TStringArray& words) {
  for (const std::string& w : words)
    if (w == s) return true;
  return false;
}

std::string FoldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(FoldByte(static_cast<unsigned char>(c)));
  return out;
}

static std::string CurrentDirectory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    // A removed or unreadable current folder: no base to resolve against
    // (taking "/" instead would compile the whole file system).
    if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), "the current folder cannot be found");
    buf.resize(buf.size() * 2);
  }
}

namespace {

// Calls `visit` with each piece of `text` between slashes (empty pieces
// included) until it returns false; whether it never did.
template <typename TVisit>
bool EverySegment(std::string_view text, TVisit&& visit) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '/') ++end;
    if (!visit(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// An absolute path that AbsolutePath would give back unchanged: no empty,
// "." or ".." segment and no trailing "/".
bool IsNormalAbsolute(std::string_view path) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  return EverySegment(path.substr(1),
                      [](std::string_view seg) { return !seg.empty() && seg != "." && seg != ".."; });
}

// Appends the segments of `text` to the normal absolute path in `out`
// ("" for the root): "/" + name each; ".." cuts the last one off again;
// empty and "." segments are dropped.
void AppendSegments(std::string& out, std::string_view text) {
  EverySegment(text, [&out](std::string_view seg) {
    if (seg == "..") {
      if (!out.empty()) out.resize(out.rfind('/'));
    } else if (!seg.empty() && seg != ".") {
      out += '/';
      out += seg;
    }
    return true;
  });
}

}  // namespace

std::string AbsolutePath(std::string_view path) {
  // Most paths the compiler builds are already in this form.
  if (IsNormalAbsolute(path)) return std::string(path);
  std::string out;
  out.reserve(path.size());
  if (path.empty() || path[0] != '/') AppendSegments(out, CurrentDirectory());
  AppendSegments(out, path);
  if (out.empty()) return "/";
  return out;
}

std::string ResolveBelow(std::string_view folder, std::string_view relative) {
  if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  std::string out;
  out.reserve(folder.size() + 1 + relative.size());
  out += folder;
  AppendSegments(out, relative);
  if (out.empty()) return "/";
  return out;
}

std::string RealPath(const std::string& path) {
  const std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  return real == nullptr ? std::string() : std::string(real.get());
}

std::string DanglingLinkEnd(const std::string& path) {
  constexpr int kMaxHops = 40;  // the system's own limit (ELOOP)
  std::string current = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    std::string text(PATH_MAX, '\0');
    const ssize_t size = ::readlink(current.c_str(), text.data(), text.size());
    if (size < 0 || static_cast<size_t>(size) >= text.size()) return {};
    text.resize(static_cast<size_t>(size));
    if (!StartsWith(text, "/")) text.insert(0, current, 0, current.rfind('/') + 1);
    current = std::move(text);
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return errno == ENOENT ? current : std::string();
    if (!S_ISLNK(info.st_mode)) return {};
  }
  return {};
}

std::string PlaceToCreate(const std::string& path) {
  std::string end = path;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) return {};
    end = DanglingLinkEnd(path);
  } else if (errno != ENOENT) {
    return {};
  }
  const size_t slash = end.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string_view name = std::string_view(end).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  std::string place = RealPath(slash == 0 ? "/" : end.substr(0, slash));
  if (place.empty()) return {};
  if (!EndsWith(place, "/")) place += '/';
  place += name;
  return place;
}

void Prefault(void* memory, size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (size < kPrefaultMin) return;
  // Only whole pages inside the range: madvise wants an aligned start.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) & ~(page - 1);
  const auto stop = (reinterpret_cast<std::uintptr_t>(memory) + size) & ~(page - 1);
  // Only where the system is set to grant huge pages on request; a hint.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto hugeStart = (start + kHuge - 1) & ~(kHuge - 1);
  const auto hugeStop = stop & ~(kHuge - 1);
  if (hugeStop > hugeStart) ::madvise(reinterpret_cast<void*>(hugeStart), hugeStop - hugeStart, MADV_HUGEPAGE);
  if (stop > start) ::madvise(reinterpret_cast<void*>(start), stop - start, MADV_POPULATE_WRITE);
#else
  (void)memory;
  (void)size;
#endif
}

TSmallHeap::~TSmallHeap() {
  if (Range != nullptr) ::munmap(Range, static_cast<std::size_t>(End - Range));
}

void* TSmallHeap::Carve(std::size_t sizeClass) noexcept {
  const std::size_t blockSize = (sizeClass + 1) * kGrain;
  if (CarveAt[sizeClass] != nullptr && blockSize <= static_cast<std::size_t>(CarveEnd[sizeClass] - CarveAt[sizeClass])) {
    void* const block = CarveAt[sizeClass];
    CarveAt[sizeClass] += blockSize;
    return block;
  }
  if (!Reserved) {
    Reserved = true;
    // Address space only: pages are taken as blocks are carved from them.
    const std::size_t spans = std::max<std::size_t>(RangeSize / kSpanSize, 2);
    const std::size_t tableSpans = (spans + kSpanSize - 1) / kSpanSize;
    void* const range = ::mmap(nullptr, spans * kSpanSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (range == MAP_FAILED) return nullptr;
    Range = static_cast<std::byte*>(range);
    Base = Unused = Range + tableSpans * kSpanSize;
    End = Range + spans * kSpanSize;
  }
  if (static_cast<std::size_t>(End - Unused) < kSpanSize) return nullptr;
  std::byte* const span = Unused;
  Unused += kSpanSize;
  SpanClasses()[static_cast<std::size_t>(span - Base) / kSpanSize] = static_cast<std::uint8_t>(sizeClass);
  CarveAt[sizeClass] = span + blockSize;
  CarveEnd[sizeClass] = span + kSpanSize;
  return span;
}

namespace {

[[noreturn]] void ThrowOpenError(const std::string& path, const char* reason) {
  throw EFileError("EFOpenError", "Unable to open file \"" + path + "\": " + reason);
}

}  // namespace

bool TFd::Close() {
  if (Fd < 0) return true;
  const bool closed = ::close(Fd) == 0;
  Fd = -1;
  return closed;
}

void TGatherWriter::Start(int fd) {
  Fd = fd;
  Failed = false;
  Pieces.clear();
  ShortUsed = 0;
  LastInShort = false;
}

bool TGatherWriter::Flush() {
  std::array<iovec, kMaxPieces> vec;
  const size_t count = Pieces.size();
  for (size_t i = 0; i < count; ++i) vec[i] = {const_cast<char*>(Pieces[i].data()), Pieces[i].size()};
  size_t first = 0;
  while (first < count && !Failed) {
    const ssize_t n = ::writev(Fd, vec.data() + first, static_cast<int>(count - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Failed = true;
      break;
    }
    // A regular file may still take a write in part: skip what it took.
    auto done = static_cast<size_t>(n);
    while (first < count && done >= vec[first].iov_len) done -= vec[first++].iov_len;
    if (done > 0) {
      vec[first].iov_base = static_cast<char*>(vec[first].iov_base) + done;
      vec[first].iov_len -= done;
    }
  }
  Pieces.clear();
  ShortUsed = 0;
  LastInShort = false;
  return !Failed;
}

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at text[p] (a byte of 0x80 or above), or
// 0 when none is there: a stray continuation byte, a lead byte that no
// character has, an overlong form, a surrogate, a code point past U+10FFFF
// or a sequence cut short. These are the sequences Python refuses in a
// source file.
size_t Utf8SequenceLength(std::string_view text, size_t p) {
  const auto at = [&](size_t k) -> unsigned char {
    return p + k < text.size() ? static_cast<unsigned char>(text[p + k]) : 0;
  };
  const unsigned char lead = at(0);
  // The range of the second byte, which rules out the overlong forms,
  // surrogates and code points past U+10FFFF; later bytes are plain
  // continuations.
  unsigned char low = 0x80, high = 0xBF;
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < low || at(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!IsContinuation(at(k))) return 0;
  }
  return length;
}

// Walks the UTF-8 sequences that start in text[from, until) and returns the
// place after the last (which may lie past `until`), or, below `until`, the
// place of the first byte that starts no valid sequence.
size_t WalkUtf8(std::string_view text, size_t from, size_t until) {
  size_t p = from;
  while (p < until) {
    if (static_cast<unsigned char>(text[p]) < 0x80) {
      ++p;
      continue;
    }
    const size_t length = Utf8SequenceLength(text, p);
    if (length == 0) return p;
    p += length;
  }
  return p;
}

// Gathers TSourceFacts over a text that grows at its end: each call of Scan
// passes the bytes that arrived since the last one, as far as a word found
// there can be told whole, and Finish the rest.
class TSourceScanner {
 public:
  static constexpr std::string_view kAttrs = "attrs";

  void Scan(std::string_view text) {
    // Sixteen places at a time. NUL, CR and bytes outside ASCII are rare,
    // so one test finds any of them; a place is a candidate for the word
    // when it holds "a" and the byte four further holds "s", and only
    // candidates are compared whole.
    const char* const s = text.data();
    size_t i = Next;
    for (; i + TByteBlock::kSize + kAttrs.size() - 1 <= text.size(); i += TByteBlock::kSize) {
      const TByteBlock block(s + i);
      if ((block.Is('\0') | block.Is('\r') | block.IsNonAscii()).Mask() != 0) [[unlikely]] {
        Facts.HasNul = Facts.HasNul || block.Is('\0').Mask() != 0;
        Facts.HasCR = Facts.HasCR || block.Is('\r').Mask() != 0;
        if (const std::uint32_t high = block.IsNonAscii().Mask(); high != 0) {
          const size_t first = i + static_cast<size_t>(std::countr_zero(high));
          CheckUtf8(text, std::max(Utf8Next, first), i + TByteBlock::kSize);
        }
      }
      if (Facts.HasAttrsWord) continue;
      const std::uint32_t candidates = (block.Is('a') & TByteBlock(s + i + kAttrs.size() - 1).Is('s')).Mask();
      for (std::uint32_t m = candidates; m != 0; m &= m - 1) {
        if (std::memcmp(s + i + static_cast<size_t>(std::countr_zero(m)), kAttrs.data(), kAttrs.size()) == 0) {
          Facts.HasAttrsWord = true;
          break;
        }
      }
    }
    Next = i;
  }

  TSourceFacts Finish(std::string_view text) {
    const std::string_view rest = text.substr(Next);
    Facts.HasNul = Facts.HasNul || rest.find('\0') != std::string_view::npos;
    Facts.HasCR = Facts.HasCR || rest.find('\r') != std::string_view::npos;
    Facts.HasAttrsWord = Facts.HasAttrsWord || rest.find(kAttrs) != std::string_view::npos;
    CheckUtf8(text, std::max(Utf8Next, Next), text.size());
    Next = text.size();
    return Facts;
  }

 private:
  // Checks the UTF-8 sequences that start in text[from, until); the last
  // may run past `until`, and the next check starts after it.
  void CheckUtf8(std::string_view text, size_t from, size_t until) {
    if (Facts.FirstBadUtf8 != std::string_view::npos) return;
    const size_t end = WalkUtf8(text, from, until);
    if (end < until) {
      Facts.FirstBadUtf8 = end;
    } else {
      Utf8Next = std::max(Utf8Next, end);
    }
  }

  TSourceFacts Facts;
  size_t Next = 0;      // the first place not yet searched
  size_t Utf8Next = 0;  // the first place not yet checked as UTF-8 (ASCII before Next aside)
};

// Reads the whole regular file at `path`, at most `pieceSize` bytes at a
// time, and calls `onRead` with the text read so far after each piece. A file
// larger than `maxSize` is handed to `onTooLarge` (which throws) unread.
template <typename TOnRead, typename TOnTooLarge>
std::string ReadWholeFile(const std::string& path, size_t pieceSize, size_t maxSize, TOnRead onRead,
                          TOnTooLarge onTooLarge) {
  // A path holding a NUL would be cut short by the system call and name
  // another file; no such file exists.
  if (path.find('\0') != std::string::npos) ThrowOpenError(path, std::strerror(ENOENT));
  // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
  TFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.Fd < 0) ThrowOpenError(path, std::strerror(errno));
  struct stat info {};
  if (::fstat(file.Fd, &info) != 0) ThrowOpenError(path, std::strerror(errno));
  // FIFOs, sockets and devices have no fixed content and may never end.
  if (!S_ISREG(info.st_mode)) ThrowOpenError(path, "Not a regular file");

  std::string text;
  const size_t size = static_cast<size_t>(info.st_size);
  // Before memory is taken for it: a sparse file can claim any size.
  if (size > maxSize) onTooLarge();
  text.reserve(size);
  Prefault(text.data(), size);
  size_t done = 0;
  while (done < size) {
    // The string grows by a piece just before it is read into, so the
    // zeros it is first filled with are written while the piece is cached.
    const size_t want = std::min(pieceSize, size - done);
    text.resize(done + want);
    const ssize_t n = ::read(file.Fd, text.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EFileError("EReadError", "Stream read error");
    done += static_cast<size_t>(n);
    text.resize(done);
    onRead(std::string_view(text));
  }
  return text;
}

}  // namespace

bool IsValidUtf8(std::string_view text) { return WalkUtf8(text, 0, text.size()) >= text.size(); }

std::string ReadFileText(const std::string& path) {
  return ReadWholeFile(path, SIZE_MAX, SIZE_MAX, [](std::string_view) {}, [] {});
}

TSourceFacts FindSourceFacts(std::string_view source) {
  TSourceScanner scanner;
  scanner.Scan(source);
  return scanner.Finish(source);
}

std::string ReadTemplateText(const std::string& path, TSourceFacts& facts) {
  TSourceScanner scanner;
  std::string text = ReadWholeFile(
      path, kTemplatePiece, kMaxTemplateSize, [&](std::string_view read) { scanner.Scan(read); },
      [&] { throw ECompileError(path, 1, 1, "Template too large"); });
  facts = scanner.Finish(text);
  // A module must be UTF-8 for Python to load it, and the template's text
  // goes into it as it stands.
  if (facts.FirstBadUtf8 != std::string_view::npos) {
    CompileError(path, text, static_cast<int>(facts.FirstBadUtf8) + 1, "Template is not valid UTF-8");
  }
  return text;
}

}  // namespace vantle
