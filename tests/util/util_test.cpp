#include "util/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vantle {
namespace {

// A file named `name` in a fresh temporary folder; both are removed when the
// test ends.
class TTempFile {
 public:
  explicit TTempFile(const std::string& name) {
    EXPECT_NE(nullptr, mkdtemp(Dir));
    Path = std::string(Dir) + "/" + name;
  }
  ~TTempFile() {
    std::remove(Path.c_str());
    rmdir(Dir);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  // Replaces the file's bytes with `text`.
  void Write(const std::string& text) const {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  char Dir[24] = "/tmp/vantle_util_XXXXXX";
  std::string Path;
};

TEST(PyStrTest, EscapesExactlyTheListedBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"\\n", "'\\\\n'"},
      {"\t", "'\\t'"},
      {std::string(1, '\x01'), "'\\x01'"},
      {std::string(1, '\x1b'), "'\\x1B'"},
      {"a\nb\rc", "'a\\nb\\rc'"},
      {"\"q\"", "'\"q\"'"},
      {std::string("\x7f\xc3\xa9", 3), std::string("'\x7f\xc3\xa9'", 5)},
      {std::string("\0z", 2), "'\\x00z'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, PyStr(c.in)) << c.in;
}

// Long texts are checked sixteen bytes at a time: every escaped byte, and
// its neighbours the checks must let through (0x1F/0x20, 0x26/0x28,
// 0x5B/0x5D, 0x7F/0x80, 0xFF), at every offset of a 37-byte text.
TEST(PyStrTest, EscapesAtEveryOffsetOfALongText) {
  const struct {
    char in;
    const char* out;
  } bytes[] = {{'\'', "\\'"}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\0', "\\x00"}, {'\x1f', "\\x1F"},
               {' ', " "},    {'&', "&"},     {'(', "("},     {'[', "["},     {']', "]"},
               {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xff', "\xff"}};
  for (const auto& b : bytes) {
    for (size_t at = 0; at < 37; ++at) {
      std::string in(37, 'a');
      in[at] = b.in;
      const std::string expected = "'" + std::string(at, 'a') + b.out + std::string(36 - at, 'a') + "'";
      EXPECT_EQ(expected, PyStr(in)) << "byte " << int(static_cast<unsigned char>(b.in)) << " at " << at;
    }
  }
  std::string mixed = "ab'cdefgh\\ijklmnop\tq";
  EXPECT_EQ("'ab\\'cdefgh\\\\ijklmnop\\tq'", PyStr(mixed));
}

// A text of many kilobytes goes through in blocks; escapes (and doubled
// braces in f-string text) that fall on and across block and word edges, and
// in the last bytes of texts of every short length, come out as byte-by-byte
// escaping gives them.
TEST(PyStrTest, LongTextMatchesByteWiseEscaping) {
  const auto byteWise = [](std::string_view text, bool doubleBraces) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
      switch (c) {
        case '{': out += doubleBraces ? "{{" : "{"; break;
        case '}': out += doubleBraces ? "}}" : "}"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 32) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
          else out += static_cast<char>(c);
      }
    }
    return out;
  };
  std::string in;
  uint32_t seed = 12345;
  for (int i = 0; i < 9000; ++i) {
    seed = seed * 1103515245 + 12345;
    // Mostly plain letters and braces, with every byte value now and then.
    static constexpr char kPlain[] = "abcdefghijklmnopqrstuvwxyz{}";
    in += (seed >> 16) % 7 == 0 ? static_cast<char>(seed >> 24) : kPlain[(seed >> 20) % 28];
  }
  // Every short length too: the last bytes of a text are read as one block
  // that overlaps those already passed.
  std::vector<size_t> sizes = {1023, 1024, 1025, 4099, in.size()};
  for (size_t size = 0; size <= 80; ++size) sizes.push_back(size);
  for (const size_t size : sizes) {
    const std::string text = in.substr(0, size);
    EXPECT_EQ("'" + byteWise(text, false) + "'", PyStr(text)) << size;
    std::string fstring = "x";
    AppendFStringContent(fstring, text);
    EXPECT_EQ("x" + byteWise(text, true), fstring) << size;
  }
}

// Each test flags exactly the bytes that pass it, at every place of the
// block; bytes from 0x80 up count as large values, never as small ones.
// Outcomes combine byte by byte before they become bits.
TEST(ByteBlockTest, MasksFlagExactlyThePassingBytes) {
  const std::string bytes = std::string("a\x1f \x00\x80\xff'\\{", 9) + "bcdefgZ";
  ASSERT_EQ(TByteBlock::kSize, bytes.size());
  const TByteBlock block(bytes.data());
  EXPECT_EQ(0x0001u, block.Is('a').Mask());
  EXPECT_EQ(0x0040u, block.Is('\'').Mask());
  EXPECT_EQ(0x0020u, block.Is('\xff').Mask());
  EXPECT_EQ(0x0000u, block.Is('z').Mask());
  EXPECT_EQ(0x000Au, block.IsBelow(32).Mask());
  EXPECT_EQ(0x0008u, block.IsBelow(1).Mask());
  EXPECT_EQ(0x001Fu | 0x0040u | 0x0080u | 0x0100u | 0xFE00u, block.IsBelow(0x81).Mask());
  EXPECT_EQ(0xFFFFu, (block.IsBelow(255) | block.Is('\xff')).Mask());
  // Ranges: ends included, wrapping below `low` excluded, high bytes too.
  EXPECT_EQ(0x8000u, block.IsBetween('A', 'Z').Mask());
  EXPECT_EQ(0x7E01u, block.IsBetween('a', 'g').Mask());
  EXPECT_EQ(0x0030u, block.IsBetween(0x80, 0xff).Mask());
  EXPECT_EQ(0x0008u, block.IsBetween(0, 0).Mask());
  EXPECT_EQ(0x0001u, (block.IsBetween('a', 'g') & block.IsBelow('b')).Mask());
  EXPECT_EQ(0x0000u, (block.Is('a') & block.Is('b')).Mask());
}

TEST(HashBytesTest, EveryByteAndTheLengthCount) {
  // A byte left out of the hash (the tail of a word, say) would let names
  // that differ only there share a bucket chain.
  for (size_t size = 0; size <= 40; ++size) {
    const std::string base(size, 'a');
    EXPECT_NE(HashBytes(base), HashBytes(base + '\0')) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      EXPECT_NE(HashBytes(base), HashBytes(changed)) << size << " at " << at;
    }
  }
}

TEST(HashBytesTest, NumberedNamesSpreadOverTheLowBits) {
  // Tables pick a slot by the low bits. Names that differ only in their
  // last bytes (numbered names, paths) must still land apart, or lookups
  // walk long runs of neighbours. Random hashes fill about 63 % of the slots.
  const std::vector<std::pair<const char*, const char*>> shapes = {
      {"_c_a_p", ""}, {"_c_site_page", ""}, {"x.f", ""}, {"/srv/site/s00/page", ".py"}};
  for (const auto& [prefix, suffix] : shapes) {
    std::unordered_set<std::size_t> slots;
    for (int i = 0; i < 4096; ++i) slots.insert(HashBytes(prefix + std::to_string(i) + suffix) & 4095);
    EXPECT_GT(slots.size(), 2400u) << prefix;
  }
}

TEST(StringMapTest, AgreesWithAModelThroughAddsAndErases) {
  // Erasing moves later entries of a probe run back into the gap; a wrong
  // move loses keys that wrap around the end of the slots or share a run.
  TStringMap<int> map;
  std::unordered_map<std::string, int> model;
  std::uint64_t state = 12345;
  const auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  const auto agree = [&] {
    ASSERT_EQ(model.size(), map.Size());
    for (int k = 0; k < 300; ++k) {
      const std::string key = "k" + std::to_string(k);
      const auto found = model.find(key);
      const int* value = map.Find(key);
      ASSERT_EQ(found != model.end(), value != nullptr) << key;
      if (value != nullptr) {
        ASSERT_EQ(found->second, *value) << key;
      }
    }
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(next(300));
    if (next(2) == 0) {
      const int value = step;
      const auto [added, isNew] = map.TryAdd(key, value);
      const auto [known, isNewToModel] = model.try_emplace(key, value);
      ASSERT_EQ(isNewToModel, isNew) << key;
      ASSERT_EQ(known->second, *added) << key;
    } else {
      ASSERT_EQ(model.erase(key) == 1, map.Erase(key)) << key;
    }
    if (step % 97 == 0) agree();
  }
  agree();
}

TEST(StringMapTest, ValuesKeepTheirAddressesWhileTheMapGrowsAndShrinks) {
  TStringMap<std::string> map;
  std::string* const first = map.TryAdd("first", "one").first;
  for (int i = 0; i < 5000; ++i) map.TryAdd("name" + std::to_string(i), "v");
  for (int i = 0; i < 5000; i += 2) EXPECT_TRUE(map.Erase("name" + std::to_string(i)));
  EXPECT_EQ(first, map.Find("first"));
  EXPECT_EQ("one", *first);
  EXPECT_EQ(first, map.TryAdd("first", "ignored").first);
  EXPECT_EQ("one", *first);
  EXPECT_EQ(2501u, map.Size());
  EXPECT_FALSE(map.Erase("name0"));
  EXPECT_EQ(nullptr, map.Find(""));
  EXPECT_TRUE(map.TryAdd("", "empty key").second);
  EXPECT_EQ("empty key", *map.Find(""));
}

TEST(OneLineLiteralTest, EscapesRawLineBreaksAndNul) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"'plain'", "'plain'"},
      {"'a\nb\rc'", "'a\\nb\\rc'"},
      {"\"a\\\nb\"", "\"a\\\nb\""},          // backslash-newline continues the line
      {"\"a\\\r\nb\"", "\"a\\\r\nb\""},    // also before CR LF
      {"'x\\'y'", "'x\\'y'"},                  // escape pairs stay
      {std::string("'a\0b'", 5), "'a\\x00b'"},
      {std::string("'\\\0'", 4), "'\\\\\\x00'"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendOneLineLiteral(out, c.in);
    EXPECT_EQ(c.out, out) << c.in;
  }
}

TEST(WordSetTest, MatchesWholeWordsOfEveryLength) {
  const TWordSet words = {"a", "ab", "ba", "abcdefghijklmnop"};
  for (std::string_view word : {"a", "ab", "ba", "abcdefghijklmnop"}) EXPECT_TRUE(words.Contains(word)) << word;
  for (std::string_view other : {"", "b", "aa", "abc", "abcdefghijklmnoq", "abcdefghijklmnopq"})
    EXPECT_FALSE(words.Contains(other)) << other;
  EXPECT_THROW(TWordSet({"abcdefghijklmnopq"}), std::logic_error);
  EXPECT_THROW(TWordSet({""}), std::logic_error);
}

TEST(PyEscapeTest, FindsTheFirstEscapePythonRefuses) {
  constexpr size_t kNone = std::string_view::npos;
  const struct {
    std::string_view Literal;
    bool Bytes;
    size_t Bad;
  } cases[] = {
      {R"("a\n\\\x41\u00e9\U0001F600\N{BULLET}\N{no-break space}\q\777")", false, kNone},
      {R"('\\x')", false, kNone},  // an escaped backslash, then plain x
      {R"("\x4")", false, 1},
      {R"("ab\xg1")", false, 3},
      {R"("\u12")", false, 1},
      {R"("\U00110000")", false, 1},
      {R"("\U0010FFFF\U001")", false, 11},
      {R"("\N")", false, 1},
      {R"("\N{}")", false, 1},
      {R"("\N{BULLET")", false, 1},
      {R"("\N{a.b}")", false, 1},
      {R"("\u12\N")", true, kNone},  // no such escapes in bytes
      {R"("\x4")", true, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Bad, FindBadPyEscape(c.Literal, c.Bytes)) << c.Literal;
  EXPECT_EQ("Invalid escape `\\x` in string", InvalidEscapeMessage("\\x4\""));
}

TEST(IdentifierTest, KeywordsAndIdentifiers) {
  const struct {
    std::string text;
    bool keyword;
    bool identifier;
  } cases[] = {
      {"_x1", false, true}, {"1x", false, false},   {"class", true, false}, {"Class", false, true},
      {"", false, false},   {"caf\xc3\xa9", false, false}, {"match", false, true}, {"None", true, false},
      {"nonlocal", true, false}, {"a-b", false, false},
      // Each length of keyword, its neighbours of the same length, and near misses.
      {"as", true, false}, {"at", false, true}, {"try", true, false}, {"trY", false, true},
      {"with", true, false}, {"wish", false, true}, {"yield", true, false}, {"yieldx", false, true},
      {"assert", true, false}, {"assers", false, true}, {"finally", true, false}, {"continue", true, false},
      {"continuE", false, true}, {std::string("as\0", 3), false, false}, {"If", false, true},
      // No keyword, but Python cannot bind it.
      {"__debug__", false, false}, {"_debug_", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.keyword, IsPyKeyword(c.text)) << c.text;
    EXPECT_EQ(c.identifier, IsPyIdentifier(c.text)) << c.text;
    EXPECT_EQ(c.keyword || c.text == "__debug__", IsUnbindablePyName(c.text)) << c.text;
  }
}

TEST(BlankAndTrimTest, DifferentBlankSets) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_FALSE(IsBlank("\v"));
  EXPECT_EQ("", TrimLeftWs("\v"));
  EXPECT_EQ("a \f", TrimLeftWs("\f\v a \f"));
  EXPECT_EQ("\f a", TrimRightWs("\f a\r\n\v"));
  EXPECT_EQ("a b", Trim(std::string("\x01 a b\x1f ", 6)));
}

TEST(TextHelpersTest, NewlinesSplitRepeatAffixes) {
  EXPECT_EQ("\n\n", NormalizeNewlines("\r\r\n"));
  EXPECT_EQ("a\nb\nc", NormalizeNewlines("a\rb\r\nc"));
  EXPECT_EQ((TStringArray{"a", "", "b"}), Split("a,,b", ','));
  EXPECT_EQ((TStringArray{"", ""}), Split(",", ','));
  EXPECT_EQ((TStringArray{""}), Split("", ','));
  EXPECT_EQ("", StrRepeat("    ", 0));
  EXPECT_EQ("abab", StrRepeat("ab", 2));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_TRUE(EndsWith("x.vt", ".vt"));
  EXPECT_FALSE(EndsWith("x.VT", ".vt"));
  EXPECT_EQ("a_b_c", ReplaceChar("a.b.c", '.', '_'));
  EXPECT_TRUE(InList("b", {"a", "b"}));
  EXPECT_FALSE(InList("B", {"a", "b"}));
}

TEST(WriterTest, IndentationCountAndAppend) {
  TWriter w(1);
  w.Line("a");
  w.Line("b");
  EXPECT_EQ("    a\n    b\n", w.Text());
  TWriter deep(2);
  deep.Line("x");
  TWriter top(0);
  top.Line("y");
  EXPECT_EQ("        x\n", deep.Text());
  EXPECT_EQ("y\n", top.Text());

  TWriter three(0);
  three.Line("1");
  three.Line("2");
  three.Line("3");
  TWriter target(0);
  target.Append(three);
  EXPECT_EQ(1, target.Count());
  target.Append(TWriter(0));
  EXPECT_EQ(1, target.Count());
  EXPECT_EQ("1\n2\n3\n", target.Text());
}

TEST(BufTest, JoinWithSeparator) {
  TBuf buf;
  EXPECT_EQ("", buf.Join(", "));
  buf.Add("a");
  buf.Add("");
  buf.Add("c");
  EXPECT_EQ(3, buf.Count());
  EXPECT_EQ("a, , c", buf.Join(", "));
}

TEST(FoldTest, OrderAndEquality) {
  // Sorted order from the file-order rule.
  const TStringArray sorted = {"a-b.vt", "a.b.vt", "A.vt", "a/c.vt", "a_b.vt", "b.vt", "Zeta.vt", "zeta/x.vt"};
  for (size_t i = 0; i + 1 < sorted.size(); ++i)
    EXPECT_LT(FoldCase(sorted[i]), FoldCase(sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
  EXPECT_EQ(FoldCase("ABC"), FoldCase("abc"));
  EXPECT_EQ(FoldCase("\xc0"), FoldCase("\xe0"));
  EXPECT_NE(FoldCase("\xd7"), FoldCase("\xf7"));
  EXPECT_LT(FoldCase("ab"), FoldCase("abc"));
  EXPECT_EQ("abc\xe9\xd7", FoldCase("AbC\xc9\xd7"));
}

TEST(AbsolutePathTest, ResolvesDotsTextually) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"/a/b/../c/./d", "/a/c/d"}, {"//x///y/", "/x/y"}, {"/..", "/"}, {"/a/../../b", "/b"}, {"/", "/"},
      // Already normal, and near misses at either end.
      {"/a/b.c/.d/..e", "/a/b.c/.d/..e"}, {"/a/b/", "/a/b"}, {"/a/b/.", "/a/b"}, {"/a/b/..", "/a"},
      {"/./a", "/a"}, {"/../a", "/a"}, {"/a//b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, AbsolutePath(c.in)) << c.in;
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(AbsolutePath(std::string(cwd) + "/rel/x"), AbsolutePath("rel/./x"));
}

// Resolving below a normal folder gives what resolving the whole joined
// path gives.
TEST(AbsolutePathTest, ResolveBelowMatchesTheWholePath) {
  for (const std::string folder : {"/", "/w", "/w/", "/w/pages"}) {
    for (const std::string rel : {"x.vt", "./x.vt", "../x.vt", "../../../x.vt", "a/../b/./c.vt", "/abs/x.vt",
                                  "a//b/", "..", ""}) {
      EXPECT_EQ(AbsolutePath(folder + "/" + rel), ResolveBelow(folder, rel)) << folder << " + " << rel;
    }
  }
}

TEST(ReadFileTextTest, ReadsWholeFileAndReportsFailures) {
  const TTempFile temp("a.vt");
  const std::string& file = temp.Path;
  const char* const dir = temp.Dir;
  temp.Write(std::string("x\0y\r\n", 5));
  EXPECT_EQ(std::string("x\0y\r\n", 5), ReadFileText(file));

  const std::string missing = std::string(dir) + "/none.vt";
  try {
    ReadFileText(missing);
    FAIL();
  } catch (const EFileError& e) {
    EXPECT_EQ("EFOpenError", e.Kind);
    EXPECT_EQ("Unable to open file \"" + missing + "\": No such file or directory", e.Message);
  }
  try {
    ReadFileText(dir);
    FAIL();
  } catch (const EFileError& e) {
    EXPECT_EQ("Unable to open file \"" + std::string(dir) + "\": Not a regular file", e.Message);
  }
}

TEST(SourceFactsTest, TellsNulCrAndTheWordAttrs) {
  const struct {
    std::string Source;
    TSourceFacts Expected;
  } cases[] = {
      {"{{ attrs.class }}", {false, false, true}},
      {"{# uses attrs #}<p></p>", {false, false, true}},  // inside a comment
      {"{{ myattrsx }}", {false, false, true}},           // inside a longer word
      {"attrs", {false, false, true}},
      {"{{ Attrs }}", {}},  // letter case counts
      {"{{ attr s }}", {}},
      {"", {}},
      {std::string("a\0b", 3), {true, false, false}},
      {"a\r\nb", {false, true, false}},
      {std::string("\r\0attrs", 7), {true, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Expected, FindSourceFacts(c.Source)) << c.Source;
}

// Long text is searched sixteen places at a time: each fact is found at
// every offset, across word edges and in the last bytes, and near misses
// full of "a" and "s" are not taken for the word.
TEST(SourceFactsTest, FindsEachFactAtEveryOffsetOfLongText) {
  const std::string filler = "as a sash: attr-s, atrs, attrS " + std::string(40, 'a') + std::string(9, 's');
  EXPECT_EQ(TSourceFacts(), FindSourceFacts(filler));
  for (size_t at = 0; at <= filler.size(); ++at) {
    std::string text = filler;
    text.insert(at, "attrs");
    EXPECT_EQ(TSourceFacts({false, false, true}), FindSourceFacts(text)) << at;
    text[at + 4] = 'S';
    EXPECT_EQ(TSourceFacts(), FindSourceFacts(text)) << at;
    text[at] = '\0';
    text[at + 1] = '\r';
    EXPECT_EQ(TSourceFacts({true, true, false}), FindSourceFacts(text)) << at;
  }
}

// The first byte that starts no valid UTF-8 sequence, found at every offset
// of long text (so on both sides of each sixteen-byte block's edge, and in the
// last bytes, where a sequence may be cut short).
TEST(SourceFactsTest, FindsTheFirstByteThatIsNotUtf8) {
  constexpr size_t kValid = std::string_view::npos;
  const struct {
    std::string Bytes;
    size_t BadAt;  // index within Bytes
  } cases[] = {
      {"\xC3\xA9", kValid},                   // U+00E9
      {"\xE2\x82\xAC", kValid},              // U+20AC
      {"\xEF\xBB\xBF", kValid},              // a byte-order mark
      {"\xED\x9F\xBF", kValid},              // U+D7FF, the last before the surrogates
      {"\xF0\x9F\x98\x80", kValid},         // U+1F600
      {"\xF4\x8F\xBF\xBF", kValid},         // U+10FFFF
      {"\x80", 0},                           // a stray continuation byte
      {"\xC3\xA9\xBF", 2},
      {"\xC0\x80", 0},                       // overlong forms
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xED\xA0\x80", 0},                   // a surrogate
      {"\xF4\x90\x80\x80", 0},              // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xE9t\xE9", 0},                       // Latin-1
      {"a\xE2\x82z", 1},                      // cut short by an ASCII byte
      {"a\xF0\x9F\x98", 1},                  // cut short by the end
  };
  const std::string filler(40, 'x');
  for (const auto& c : cases) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler;
      text.insert(at, c.Bytes);
      const bool cutByEnd = c.Bytes.back() == '\x98';
      if (cutByEnd && at < filler.size()) continue;  // then an ASCII byte follows
      EXPECT_EQ(c.BadAt == kValid ? kValid : at + c.BadAt, FindSourceFacts(text).FirstBadUtf8)
          << at << " " << c.Bytes;
    }
  }
  // Only the first is told.
  EXPECT_EQ(3u, FindSourceFacts(filler + "\xC3\xA9\x80\xFF").FirstBadUtf8 - filler.size() + 1);
}

// A template is searched piece by piece as it is read: a fact on either side
// of a piece's edge, or across it, is found, and the text comes back whole.
TEST(SourceFactsTest, ReadTemplateTextFindsFactsAcrossItsPieces) {
  const TTempFile temp("a.vt");
  std::string filler;
  while (filler.size() < 2 * kTemplatePiece + 100) filler += "<p>as a sash, attr-s</p>\n";
  for (const size_t edge : {kTemplatePiece, 2 * kTemplatePiece}) {
    for (size_t at = edge - 6; at <= edge + 1; ++at) {
      for (const std::string& fact : {std::string("attrs"), std::string(1, '\0'), std::string("\r")}) {
        std::string text = filler;
        text.replace(at, fact.size(), fact);
        temp.Write(text);
        TSourceFacts facts;
        ASSERT_EQ(text, ReadTemplateText(temp.Path, facts)) << at;
        EXPECT_EQ(FindSourceFacts(text), facts) << at;
        EXPECT_EQ(TSourceFacts({fact[0] == '\0', fact[0] == '\r', fact[0] == 'a'}), facts) << at;
      }
    }
  }
}

// A template that is not UTF-8 fails at its first bad byte, also where
// the file was read in two pieces; a sequence across the pieces' edge is
// whole.
TEST(SourceFactsTest, ReadTemplateTextRefusesTextThatIsNotUtf8) {
  const TTempFile temp("a.vt");
  const std::string& file = temp.Path;
  std::string filler;
  while (filler.size() < kTemplatePiece + 100) filler += "<p>\xE2\x82\xAC 1</p>\n";
  for (size_t at = kTemplatePiece - 5; at <= kTemplatePiece + 1; ++at) {
    for (const std::string& bytes : {std::string("\xF0\x9F\x98\x80"), std::string("\xF0\x9F\x98x")}) {
      std::string text = filler.substr(0, at);
      while (text.back() & 0x80) text.back() = 'x';  // no sequence cut here
      text += bytes;
      text += "\n" + filler;
      temp.Write(text);
      TSourceFacts facts;
      if (bytes.back() != 'x') {
        EXPECT_EQ(text, ReadTemplateText(file, facts)) << at;
        continue;
      }
      try {
        ReadTemplateText(file, facts);
        ADD_FAILURE() << "read " << at;
      } catch (const ECompileError& e) {
        const size_t lineStart = text.rfind('\n', at - 1) + 1;
        const auto lineNumber = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
        EXPECT_EQ(file + ":" + std::to_string(lineNumber) + ":" + std::to_string(at - lineStart + 1) +
                      ": Template is not valid UTF-8",
                  e.Format());
      }
    }
  }
}

// A file too large for 32-bit positions is refused before a byte of it is
// read: a sparse file may claim gigabytes it would take long to read and
// memory to hold.
TEST(SourceFactsTest, ReadTemplateTextRefusesTooLargeFileUnread) {
  const TTempFile temp("huge.vt");
  const std::string& file = temp.Path;
  TFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_LE(0, out.Fd);
  ASSERT_EQ(0, ::ftruncate(out.Fd, static_cast<off_t>(kMaxTemplateSize + 1)));
  ASSERT_TRUE(out.Close());
  TSourceFacts facts;
  try {
    ReadTemplateText(file, facts);
    ADD_FAILURE() << "read";
  } catch (const ECompileError& e) {
    EXPECT_EQ(file + ":1:1: Template too large", e.Format());
  }
}

// Pieces of every kind (long, short, empty, more of them than one write
// takes, short ones filling the writer's own buffer several times) arrive
// in order; a failed write is reported and drops the rest.
TEST(GatherWriterTest, WritesEveryPieceInOrder) {
  const TTempFile temp("a.py");
  const std::string& file = temp.Path;
  std::vector<std::string> pieces;
  std::string expected;
  for (size_t i = 0; i < 3 * TGatherWriter::kMaxPieces; ++i) {
    const size_t size = i % 7 == 0 ? TGatherWriter::kShortPiece + i % 300 : i % 5;  // long, short or empty
    pieces.push_back(std::string(size, static_cast<char>('a' + i % 26)));
    expected += pieces.back();
  }
  for (int i = 0; i < 2000; ++i) {  // short ones only: more than the buffer holds
    pieces.push_back(std::to_string(i) + ",");
    expected += pieces.back();
  }
  TGatherWriter writer;
  for (int round = 0; round < 2; ++round) {  // a writer serves one file after another
    TFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_LE(0, out.Fd);
    writer.Start(out.Fd);
    for (const std::string& piece : pieces) writer.Add(piece);
    EXPECT_TRUE(writer.Flush());
    EXPECT_TRUE(out.Close());
    EXPECT_EQ(expected, ReadFileText(file));
  }

  TFd readOnly(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_LE(0, readOnly.Fd);
  writer.Start(readOnly.Fd);
  for (const std::string& piece : pieces) writer.Add(piece);
  EXPECT_FALSE(writer.Flush());
  EXPECT_EQ(expected, ReadFileText(file));
}

// Every block of every size, held at once: aligned, owned exactly up to the
// small limit, and apart from every other (each keeps the bytes written to it).
TEST(SmallHeapTest, BlocksAreAlignedApartAndOwnedBySize) {
  TSmallHeap heap(std::size_t{64} << 20);
  std::vector<std::pair<unsigned char*, std::size_t>> blocks;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 0; size <= TSmallHeap::kMaxBlock + 40; ++size) {
      auto* block = static_cast<unsigned char*>(heap.Allocate(size));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % TSmallHeap::kGrain, 0u) << size;
      EXPECT_EQ(heap.Owns(block), size >= 1 && size <= TSmallHeap::kMaxBlock) << size;
      std::memset(block, static_cast<int>(blocks.size() & 0xFF), size);
      blocks.emplace_back(block, size);
    }
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto [block, size] = blocks[i];
    for (std::size_t j = 0; j < size; ++j) ASSERT_EQ(block[j], i & 0xFF) << "block " << i;
    heap.Free(block);
  }
  heap.Free(nullptr);
}

TEST(SmallHeapTest, FreedBlocksServeTheirOwnSizeAgain) {
  TSmallHeap heap(std::size_t{64} << 20);
  void* a = heap.Allocate(24);
  void* b = heap.Allocate(100);
  heap.Free(a);
  heap.Free(b);
  EXPECT_EQ(heap.Allocate(17), a);   // 17 and 24 bytes share a size
  EXPECT_EQ(heap.Allocate(112), b);  // as do 100 and 112
  EXPECT_NE(heap.Allocate(24), a);   // a is taken again
}

// A range too small for the blocks asked for: once its spans are handed
// out, blocks come from malloc, and both kinds are freed alike.
TEST(SmallHeapTest, BlocksComeFromMallocOnceTheRangeIsUsedUp) {
  TSmallHeap heap(3 * TSmallHeap::kSpanSize);  // a span for the table, two for blocks
  std::vector<void*> blocks;
  std::size_t owned = 0;
  constexpr std::size_t kPerSpan = TSmallHeap::kSpanSize / 256;
  for (std::size_t i = 0; i < 3 * kPerSpan; ++i) {
    void* block = heap.Allocate(256);
    ASSERT_NE(block, nullptr);
    owned += heap.Owns(block) ? 1 : 0;
    blocks.push_back(block);
  }
  EXPECT_EQ(owned, 2 * kPerSpan);
  for (void* block : blocks) heap.Free(block);
  EXPECT_TRUE(heap.Owns(heap.Allocate(256)));
}

}  // namespace
}  // namespace vantle
