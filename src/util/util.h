// Byte-string helpers, the append-only string buffer and the indented code
// writer with which all generated Python is written. Nothing here decodes
// UTF-8: every position and length counts bytes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Built with AddressSanitizer: shortcuts that hide memory from its checks
// (the tree's pool, memory left to the system at exit) are off.
#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_ADDRESS_SANITIZED 1
#endif
#endif

namespace vantle {

#ifdef VANTLE_ADDRESS_SANITIZED
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

// Hash for string-keyed containers that can be probed with a string_view,
// without a temporary string (use with std::equal_to<>).
struct TStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// A quick hash of the short byte strings that key the tables (names,
// expression texts, paths): a word of eight bytes at a time, each mixed in
// by a multiplication, the last one to eight bytes read as one word, then
// the bits mixed so that every byte reaches the low bits too.
inline std::size_t HashBytes(std::string_view s) noexcept {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = (s.size() + 1) * kMul;
  std::uint64_t word = 0;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n > 8; n -= 8, p += 8) {
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  }
  if (s.size() >= 8) {
    std::memcpy(&word, s.data() + s.size() - 8, 8);  // overlaps the words before
  } else {
    for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  h = (h ^ word) * kMul;
  // A product's low bits depend only on the low bits of what was multiplied,
  // so the high bytes of the last word would never reach the low bits that
  // pick a slot ("page0001" and "page0002" would share one). Two more
  // rounds of folding down and multiplying spread every byte over all bits.
  h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
  h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return static_cast<std::size_t>(h ^ (h >> 33));
}

inline std::size_t TStringHash::operator()(std::string_view s) const noexcept { return HashBytes(s); }

// A map from byte strings to values, for the tables a run looks up once or
// more per file or per expression (components by path, function names,
// claimed outputs, expression translations, the names of a crowded scope).
// Each entry lives in a node of its own, so a value keeps its address for as
// long as it is in the map.
// The nodes are found through a flat index: linear probing over a
// power-of-two number of (hash, node) slots, at most half of them used. A
// lookup reads one slot (and its neighbours on a collision) and follows only
// a slot whose hash matches, where a chained hash table reads a bucket, a
// chain of nodes and divides: dependent reads from memory that the streaming
// template text has pushed out of the caches.
template <typename TValue>
class TStringMap {
 public:
  // The value of `key`, or nullptr.
  TValue* Find(std::string_view key) const {
    if (Slots.empty()) return nullptr;
    const TSlot& slot = Slots[SlotOf(key, HashBytes(key))];
    return slot.Node ? &slot.Node->Value : nullptr;
  }
  // The value of `key`, made from `args` when `key` is missing; the flag
  // tells whether it was added.
  template <typename... TArgs>
  std::pair<TValue*, bool> TryAdd(std::string_view key, TArgs&&... args);
  // Removes `key` with its value; false when it was missing.
  bool Erase(std::string_view key);
  std::size_t Size() const { return Count; }
  void Clear() {
    Slots.clear();
    Count = 0;
  }

 private:
  struct TNode {
    std::string Key;
    TValue Value;
  };
  struct TSlot {
    std::uint64_t Hash = 0;
    std::unique_ptr<TNode> Node;  // none: an empty slot
  };
  // The slot holding `key`, or else the empty slot that ends its probe.
  // There must be slots.
  std::size_t SlotOf(std::string_view key, std::uint64_t hash) const;
  // Twice the slots (at least kMinSlots), every node placed anew.
  void Grow();
  std::size_t Mask() const { return Slots.size() - 1; }

  static constexpr std::size_t kMinSlots = 16;
  std::vector<TSlot> Slots;
  std::size_t Count = 0;
};

template <typename TValue>
std::size_t TStringMap<TValue>::SlotOf(std::string_view key, std::uint64_t hash) const {
  std::size_t i = hash & Mask();
  while (Slots[i].Node && !(Slots[i].Hash == hash && Slots[i].Node->Key == key)) i = (i + 1) & Mask();
  return i;
}

template <typename TValue>
template <typename... TArgs>
std::pair<TValue*, bool> TStringMap<TValue>::TryAdd(std::string_view key, TArgs&&... args) {
  const std::uint64_t hash = HashBytes(key);
  if (2 * (Count + 1) > Slots.size()) Grow();
  TSlot& slot = Slots[SlotOf(key, hash)];
  if (slot.Node) return {&slot.Node->Value, false};
  slot.Node = std::make_unique<TNode>(TNode{std::string(key), TValue(std::forward<TArgs>(args)...)});
  slot.Hash = hash;
  ++Count;
  return {&slot.Node->Value, true};
}

template <typename TValue>
void TStringMap<TValue>::Grow() {
  std::vector<TSlot> old = std::move(Slots);
  Slots = std::vector<TSlot>(std::max(kMinSlots, 2 * old.size()));
  for (TSlot& slot : old) {
    if (!slot.Node) continue;
    std::size_t i = slot.Hash & Mask();
    while (Slots[i].Node) i = (i + 1) & Mask();
    Slots[i] = std::move(slot);
  }
}

template <typename TValue>
bool TStringMap<TValue>::Erase(std::string_view key) {
  if (Slots.empty()) return false;
  std::size_t gap = SlotOf(key, HashBytes(key));
  if (!Slots[gap].Node) return false;
  Slots[gap].Node.reset();
  --Count;
  // Later slots of the same run move back into the gap unless their probe
  // starts after it, so that no probe meets an empty slot before its key.
  for (std::size_t i = (gap + 1) & Mask(); Slots[i].Node; i = (i + 1) & Mask()) {
    const std::size_t home = Slots[i].Hash & Mask();
    const bool homeAfterGap = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
    if (homeAfterGap) continue;
    Slots[gap] = std::move(Slots[i]);
    gap = i;
  }
  return true;
}

using TStringArray = std::vector<std::string>;

// Asks the system to back the pages of a large range of fresh memory at
// once (a no-op for ranges below kPrefaultMin, and where the system does
// not offer it): one call instead of a page fault for every page the first
// writes touch. Memory that is about to be written whole gains from it.
// Whole 2 MiB stretches of the range (a large template's text) are asked
// for as huge pages where the system allows them: one fault and one clear
// of the page instead of 512.
inline constexpr size_t kPrefaultMin = size_t{256} * 1024;
void Prefault(void* memory, size_t size);

// Append-only list of strings joined once at the end.
class TBuf {
 public:
  void Add(std::string s) { Items.push_back(std::move(s)); }
  // All entries with `sep` between neighbours; sized once from the total length.
  std::string Join(std::string_view sep) const;
  int Count() const { return static_cast<int>(Items.size()); }

 private:
  TStringArray Items;
};

// Lines of generated code at an indentation level of four blanks per step.
// Lines go straight into one growing text; Count() still counts entries
// (lines written plus non-empty writers appended), which callers compare
// to learn whether a block wrote anything.
class TWriter {
 public:
  explicit TWriter(int indent = 0) : Indent(indent) {}

  // Adds 4 * Indent blanks, `s` and a line feed as one entry.
  void Line(std::string_view s);
  // The same for the concatenation of `parts`, without building it first.
  void Line(std::initializer_list<std::string_view> parts);
  // One line built in place: StartLine adds the blanks and returns the text
  // to append the line's content to; EndLine adds the line feed and counts
  // the entry. Saves building the line in a string of its own first.
  std::string& StartLine() {
    if (Indent > 0) Out.append(static_cast<size_t>(Indent) * 4, ' ');
    return Out;
  }
  void EndLine() {
    Out += '\n';
    ++EntryCount;
  }
  // Empties the writer, keeping its room, and sets its indent.
  void Restart(int indent) {
    Out.clear();
    EntryCount = 0;
    Indent = indent;
  }
  // Adds the whole text of `other` as one entry; an empty writer adds nothing.
  void Append(const TWriter& other);
  // Inserts `s` at byte `at` of the text written so far.
  void Insert(size_t at, std::string_view s) { Out.insert(at, s); }
  // Room for `bytes` more text without growing.
  void Reserve(size_t bytes) { Out.reserve(Out.size() + bytes); }
  // Prefault (below) for the first `bytes` of the room reserved beyond the text.
  void PrefaultRoom(size_t bytes) {
    Prefault(Out.data() + Out.size(), std::min(bytes, Out.capacity() - Out.size()));
  }
  int Count() const { return EntryCount; }
  const std::string& Text() const { return Out; }
  // Moves the text out; the writer is empty afterwards.
  std::string TakeText();

  int Indent;

 private:
  std::string Out;
  int EntryCount = 0;
};

// Sixteen bytes tested at once, for scans that pass long runs of ordinary
// bytes looking for a few kinds. A test gives its outcome for every byte
// (TLanes); outcomes combine byte by byte with & and |, and Mask turns the
// combination into bits, bit k set when byte k passes. With SSE2 (every
// x86-64 machine) each test, each combination and the Mask are one or a few
// instructions for all sixteen bytes; elsewhere a loop over the bytes.
class TByteBlock {
 public:
  static constexpr std::size_t kSize = 16;

  class TLanes {
   public:
    TLanes operator&(TLanes other) const { return TLanes(And(Value, other.Value)); }
    TLanes operator|(TLanes other) const { return TLanes(Or(Value, other.Value)); }
    std::uint32_t Mask() const {
#if defined(__SSE2__)
      return static_cast<std::uint32_t>(_mm_movemask_epi8(Value));
#else
      return Value;
#endif
    }

   private:
    friend class TByteBlock;
#if defined(__SSE2__)
    using TValue = __m128i;  // 0xFF in each byte that passed, 0 elsewhere
    static TValue And(TValue a, TValue b) { return _mm_and_si128(a, b); }
    static TValue Or(TValue a, TValue b) { return _mm_or_si128(a, b); }
#else
    using TValue = std::uint32_t;  // the bits themselves
    static TValue And(TValue a, TValue b) { return a & b; }
    static TValue Or(TValue a, TValue b) { return a | b; }
#endif
    explicit TLanes(TValue value) : Value(value) {}
    TValue Value;
  };

  // Reads the kSize bytes from `p` on.
  explicit TByteBlock(const char* p) {
#if defined(__SSE2__)
    Bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
    std::memcpy(Bytes.data(), p, kSize);
#endif
  }
  // Bytes equal to `c`.
  TLanes Is(char c) const {
#if defined(__SSE2__)
    return TLanes(_mm_cmpeq_epi8(Bytes, _mm_set1_epi8(c)));
#else
    return Lanes([c](unsigned char b) { return b == static_cast<unsigned char>(c); });
#endif
  }
  // Bytes of 0x80 and above: those outside ASCII.
  TLanes IsNonAscii() const {
#if defined(__SSE2__)
    // As signed values they are the negative ones.
    return TLanes(_mm_cmplt_epi8(Bytes, _mm_setzero_si128()));
#else
    return Lanes([](unsigned char b) { return b >= 0x80; });
#endif
  }
  // Bytes below `n` as unsigned values (1 <= n <= 255).
  TLanes IsBelow(unsigned char n) const {
#if defined(__SSE2__)
    // b < n exactly when max(b, n - 1) is n - 1.
    const __m128i top = _mm_set1_epi8(static_cast<char>(n - 1));
    return TLanes(_mm_cmpeq_epi8(_mm_max_epu8(Bytes, top), top));
#else
    return Lanes([n](unsigned char b) { return b < n; });
#endif
  }
  // Bytes from `low` to `high` as unsigned values (low <= high).
  TLanes IsBetween(unsigned char low, unsigned char high) const {
#if defined(__SSE2__)
    // b - low, wrapping, is at most high - low exactly for those bytes.
    const __m128i offset = _mm_sub_epi8(Bytes, _mm_set1_epi8(static_cast<char>(low)));
    const __m128i width = _mm_set1_epi8(static_cast<char>(high - low));
    return TLanes(_mm_cmpeq_epi8(_mm_min_epu8(offset, width), offset));
#else
    return Lanes([low, high](unsigned char b) { return b >= low && b <= high; });
#endif
  }

 private:
#if defined(__SSE2__)
  __m128i Bytes;
#else
  template <typename TTest>
  TLanes Lanes(TTest test) const {
    std::uint32_t mask = 0;
    for (std::size_t k = 0; k < kSize; ++k) mask |= static_cast<std::uint32_t>(test(Bytes[k])) << k;
    return TLanes(mask);
  }
  std::array<unsigned char, kSize> Bytes;
#endif
};

// `s` as a single-quoted Python string literal; bytes of UTF-8 pass unchanged.
std::string PyStr(std::string_view s);
// Appends PyStr(s) to `out` without a temporary.
void AppendPyStr(std::string& out, std::string_view s);
// Appends the bytes of `s` escaped as inside PyStr's quotes, without them.
void AppendPyStrContent(std::string& out, std::string_view s);
// The same with every "{" and "}" doubled: text inside a single-quoted f-string.
void AppendFStringContent(std::string& out, std::string_view s);

// Appends a quoted Python string literal as written in a template, made fit
// for one line of a module: each raw LF or CR that no backslash escapes becomes
// \n or \r, and a raw NUL (which Python refuses in source) becomes \x00;
// every other byte, escape pairs included, is copied unchanged.
void AppendOneLineLiteral(std::string& out, std::string_view literal);

// The names met so far, as views into text the caller keeps: compared one
// by one while there are few, as nearly always, and looked up in a hash set
// once there are many.
class TSeenNames {
 public:
  // False when `name` was met before.
  bool Add(std::string_view name) {
    if (FewCount < Few.size()) {
      if (std::find(Few.begin(), Few.begin() + FewCount, name) != Few.begin() + FewCount) return false;
      Few[FewCount++] = name;
      if (FewCount == Few.size()) Many.insert(Few.begin(), Few.end());
      return true;
    }
    return Many.insert(name).second;
  }

 private:
  std::array<std::string_view, 16> Few;
  std::size_t FewCount = 0;
  std::unordered_set<std::string_view> Many;
};

// A fixed set of short words, kept by length, so that a lookup compares a
// text with the few words of its own length only.
class TWordSet {
 public:
  explicit TWordSet(std::span<const std::string_view> words);
  TWordSet(std::initializer_list<std::string_view> words) : TWordSet(std::span(words.begin(), words.size())) {}
  bool Contains(std::string_view s) const {
    if (s.empty() || s.size() >= ByLength.size()) return false;
    for (std::string_view word : ByLength[s.size()])
      if (word[0] == s[0] && word == s) return true;
    return false;
  }

 private:
  std::array<std::vector<std::string_view>, 17> ByLength;
};

// Exactly one of the 35 hard Python keywords.
bool IsPyKeyword(std::string_view s);
// A name Python refuses to bind (as a parameter, an assignment target or a
// keyword argument): a keyword, or __debug__.
bool IsUnbindablePyName(std::string_view s);
// A non-empty ASCII identifier that Python can bind.
bool IsPyIdentifier(std::string_view s);
// In a Python string literal written as `literal` (quotes included, prefix
// not, and not raw), the index of the first backslash whose escape Python
// refuses to read: \x without two hex digits, and in a text (not `bytes`)
// literal \u without four, \U without eight or past U+10FFFF, \N without
// a {name} of letters, digits, blanks and dashes. npos when there is none.
// Whether a name names a character is not known here.
std::size_t FindBadPyEscape(std::string_view literal, bool bytes);
// The compile error's message for the escape at the start of `escape`.
std::string InvalidEscapeMessage(std::string_view escape);
// Every byte is tab, line feed, carriage return or blank (true when empty).
bool IsBlank(std::string_view s);
// CR LF and lone CR become LF.
std::string NormalizeNewlines(std::string_view s);
// Without the leading / trailing run of bytes 9..13 and 32.
std::string_view TrimLeftWs(std::string_view s);
std::string_view TrimRightWs(std::string_view s);
// Without leading and trailing bytes up to 0x20 (the plain trim).
std::string_view Trim(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string ReplaceChar(std::string_view s, char from, char to);
std::string StrRepeat(std::string_view s, int n);
// Pieces between occurrences of `sep`, empty pieces kept (always count(sep)+1).
TStringArray Split(std::string_view s, char sep);
bool InList(std::string_view s, const TStringArray& words);

// Byte through the lower-case table: ASCII letters, and Latin-1 capitals
// 0xC0..0xDE except 0xD7, gain 0x20.
inline unsigned char FoldByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 0x20);
  return c;
}
// `s` with every byte folded through the lower-case table. Folded texts
// compare as std::string does (unsigned bytes, a shorter prefix first).
std::string FoldCase(std::string_view s);

// `path` made absolute against the current directory: split at "/", drop
// empty and "." segments, ".." removes the previous one (never above the
// root), rejoined with a leading "/". Links are not resolved. A relative
// path throws std::system_error when the current directory cannot be found.
std::string AbsolutePath(std::string_view path);
// AbsolutePath(folder + "/" + relative) for a `folder` already in that form
// (a trailing "/" allowed), without going over the folder's part again.
std::string ResolveBelow(std::string_view folder, std::string_view relative);

// A file's identity, whatever name reached it.
struct TFileId {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  bool operator==(const TFileId&) const = default;
};

inline TFileId FileIdOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

struct TFileIdHash {
  std::size_t operator()(const TFileId& id) const noexcept {
    return HashBytes({reinterpret_cast<const char*>(&id), sizeof id});
  }
};

// `path` with every link resolved, as realpath gives it; empty (errno set)
// when it cannot be, a missing file among the causes.
std::string RealPath(const std::string& path);

// Where the chain of links that starts at the link `path` ends, when it ends
// at a name that does not exist: the file that opening `path` with O_CREAT
// would create. Relative link texts are taken from the folder of the link
// holding them, as the system takes them. Empty when the chain ends at an
// existing file, or `path` is no link.
std::string DanglingLinkEnd(const std::string& path);

// The real path (links resolved, as realpath gives it) that a file created
// at `path`, which does not exist, would have: the same text as realpath of
// `path` once it does. Empty when no file can be created there (no such
// folder, a name such as ".." or "") or `path` exists.
std::string PlaceToCreate(const std::string& path);

// Owns an open file descriptor (or -1) and closes it on every path out of
// its scope.
class TFd {
 public:
  explicit TFd(int fd) : Fd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  // Closes now; false when close() failed (some file systems report a
  // failed write only there).
  bool Close();

  int Fd;
};

// Writes a text given in pieces to a file with few system calls (writev):
// long pieces are written from where they lie, short ones (ids, line ends)
// are first gathered in a buffer of the writer's own. A piece must stay
// valid until the next Flush; Add flushes by itself when its lists fill.
class TGatherWriter {
 public:
  // Starts a text for `fd`, dropping whatever was not written.
  void Start(int fd);
  // Inline: a module is added in many small pieces.
  void Add(std::string_view piece) {
    if (piece.empty() || Failed) return;
    if (Pieces.size() == kMaxPieces) Flush();
    if (piece.size() >= kShortPiece) {
      Pieces.push_back(piece);
      LastInShort = false;
      return;
    }
    if (ShortUsed + piece.size() > Short.size()) Flush();
    char* const at = Short.data() + ShortUsed;
    std::memcpy(at, piece.data(), piece.size());
    ShortUsed += piece.size();
    if (LastInShort) Pieces.back() = std::string_view(Pieces.back().data(), Pieces.back().size() + piece.size());
    else Pieces.emplace_back(at, piece.size());
    LastInShort = true;
  }
  // Writes what was added. False once any write failed or took nothing:
  // the rest of the text, and every later piece, is then dropped.
  bool Flush();

  // Pieces shorter than this are copied; the lists hold this much at most.
  static constexpr size_t kShortPiece = 64;
  static constexpr size_t kShortBytes = 16 * 1024;
  static constexpr size_t kMaxPieces = 512;

 private:
  int Fd = -1;
  bool Failed = false;
  std::vector<std::string_view> Pieces;
  // The short pieces' bytes: a fixed array, so the views into it stay put.
  std::array<char, kShortBytes> Short;
  size_t ShortUsed = 0;
  bool LastInShort = false;  // the last piece views Short's end, so a short one extends it
};

// A heap for the small blocks that strings, vectors and table nodes take by
// the hundred thousand in a run. Blocks of up to kMaxBlock bytes come from
// free lists, one per multiple of kGrain bytes, carved from spans of one
// address range reserved at first use; a span serves one size, and a table
// at the start of the range tells which, so a block's size is found from its
// address. Larger blocks, and all blocks once the range is used up or could
// not be had, come from malloc. A block costs a few instructions, and blocks
// of a size lie together. Freed blocks wait for the next block of their
// size; spans are never given back before the heap goes. Not thread-safe:
// the compiler runs on one thread.
class TSmallHeap {
 public:
  static constexpr std::size_t kMaxBlock = 512;
  static constexpr std::size_t kGrain = 16;  // also the blocks' alignment
  static constexpr std::size_t kSpanSize = std::size_t{64} * 1024;

  // `rangeSize`: the address range to reserve, in bytes (rounded to spans).
  constexpr explicit TSmallHeap(std::size_t rangeSize) : RangeSize(rangeSize) {}
  ~TSmallHeap();
  TSmallHeap(const TSmallHeap&) = delete;
  TSmallHeap& operator=(const TSmallHeap&) = delete;

  // At least `size` bytes aligned to kGrain; nullptr when memory runs out.
  void* Allocate(std::size_t size) noexcept {
    if (size - 1 < kMaxBlock) {  // size 0 wraps round and goes to malloc
      const std::size_t sizeClass = (size - 1) / kGrain;
      if (TFreeBlock* block = FreeBlocks[sizeClass]) {
        FreeBlocks[sizeClass] = block->Next;
        return block;
      }
      if (void* block = Carve(sizeClass)) return block;
    }
    return std::malloc(size == 0 ? 1 : size);
  }
  // Takes back a block from Allocate (nullptr is ignored).
  void Free(void* block) noexcept {
    if (Owns(block)) {
      const std::size_t sizeClass =
          SpanClasses()[static_cast<std::size_t>(static_cast<std::byte*>(block) - Base) / kSpanSize];
      auto* const freed = static_cast<TFreeBlock*>(block);
      freed->Next = FreeBlocks[sizeClass];
      FreeBlocks[sizeClass] = freed;
      return;
    }
    std::free(block);
  }
  // Whether `block` lies in the reserved range (was not taken from malloc).
  bool Owns(const void* block) const noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return at >= reinterpret_cast<std::uintptr_t>(Base) && at < reinterpret_cast<std::uintptr_t>(Unused);
  }

 private:
  static constexpr std::size_t kClasses = kMaxBlock / kGrain;
  struct TFreeBlock {
    TFreeBlock* Next;
  };

  // A block of `sizeClass` from its current span, or a new span; nullptr
  // when the range is used up.
  void* Carve(std::size_t sizeClass) noexcept;
  std::uint8_t* SpanClasses() const noexcept { return reinterpret_cast<std::uint8_t*>(Range); }

  std::size_t RangeSize;
  bool Reserved = false;  // the range was asked for (whether or not it came)
  std::byte* Range = nullptr;
  std::byte* Base = nullptr;    // the first span, after the span table
  std::byte* Unused = nullptr;  // the first span not handed out yet
  std::byte* End = nullptr;
  std::array<TFreeBlock*, kClasses> FreeBlocks{};
  std::array<std::byte*, kClasses> CarveAt{};   // the next block of each size's current span
  std::array<std::byte*, kClasses> CarveEnd{};  // the end of that span
};

// Reads a whole regular file. Throws EFileError: "EFOpenError" when it cannot
// be opened or is not a regular file (never blocks on a FIFO or device),
// "EReadError" when the read fails or comes up short.
std::string ReadFileText(const std::string& path);

// What a template's bytes hold that is needed before it is lexed. Found in
// one pass, as the template is read, rather than by a search of the whole
// text for each.
struct TSourceFacts {
  bool HasNul = false;        // a NUL byte
  bool HasCR = false;         // a CR byte
  bool HasAttrsWord = false;  // the bytes "attrs", anywhere
  // 0-based place of the first byte that starts no valid UTF-8 sequence, or npos.
  std::size_t FirstBadUtf8 = std::string_view::npos;
  bool operator==(const TSourceFacts&) const = default;
};

// Every byte belongs to a UTF-8 sequence Python reads.
bool IsValidUtf8(std::string_view text);

// The facts of a text in memory.
TSourceFacts FindSourceFacts(std::string_view source);

// Positions are 32-bit; the margin keeps "position + a few bytes" arithmetic
// from overflowing near the limit.
inline constexpr std::size_t kMaxTemplateSize = std::size_t{INT32_MAX} - 16;

// ReadFileText for a template: the file is read in pieces of this size, and
// each piece is searched for the facts while it is still in the cache. A file
// larger than kMaxTemplateSize is refused before any of it is read, with the
// lexer's ECompileError "Template too large"; one that is not valid UTF-8
// fails with "Template is not valid UTF-8" at the first byte that starts no
// valid sequence.
inline constexpr std::size_t kTemplatePiece = std::size_t{1} << 18;
std::string ReadTemplateText(const std::string& path, TSourceFacts& facts);

}  // namespace vantle
