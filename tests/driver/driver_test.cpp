/*
 * Tests the command-line driver from argument checking to whole runs. Covered are the version and
 * usage texts, and CheckArguments, which turns folder arguments into absolute paths with one
 * trailing slash or else returns an exit status. Also covered are CollectVt, which gathers .vt
 * files through links without looping, SortVtPaths, TOutputClaims, which spots outputs whose names
 * fold to the same text, and WriteText with its EFileError failures. CompileFolders and RunVantle
 * print one line per failed file and a closing summary on the error stream. The TempTree fixture
 * gives each test a fresh folder below the system temporary folder and deletes it afterwards.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/errors.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// The text Usage writes. When there is a message, a "vantle: message" line comes first.
const char* const UsageText =
    "usage: vantle FOLDER [FOLDER ...]\n"
    "       vantle --version\n"
    "  Compiles every .vt file under the folders to a sibling .py file.\n";

// A private temporary folder, removed with everything in it.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantle-driver-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the string's own buffer is handed to it; afterwards
    // that buffer holds the created folder's name.
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    // Resolving links gives Root a single spelling. Relative's prefix test and every expected
    // message that embeds Root depend on that.
    Root = fs::canonical(pattern).string() + "/";
  }
  void TearDown() override { fs::remove_all(Root); }

  // Writes `text` to the file `rel` below the root, creating its folders.
  void File(const std::string& rel, const std::string& text = "") {
    fs::create_directories(fs::path(Root + rel).parent_path());
    // Binary mode writes the bytes as given. The default empty text makes an empty file.
    std::ofstream(Root + rel, std::ios::binary) << text;
  }
  // The system resolves a relative target from the link's own folder, so "../other" placed in sub
  // points at the root's other.
  void Link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(Root + rel).parent_path());
    fs::create_symlink(target, Root + rel);
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The paths of `list` below the root, one per line.
  std::string Relative(const TStringArray& list) {
    std::string out;
    for (const std::string& path : list) {
      // A path outside Root is kept whole behind "!", so it shows up in the comparison instead of
      // being trimmed.
      out += StartsWith(path, Root) ? path.substr(Root.size()) : "!" + path;
      out += '\n';
    }
    return out;
  }

  std::string Root;  // absolute, links resolved, with a trailing "/"
};

// An empty version text is shown as unknown. The module format number is the same in both lines.
TEST(VersionTest, LineAndEmptyText) {
  EXPECT_EQ("vantle 0.1.0rc1 (module format 5)", VersionLine("0.1.0rc1"));
  EXPECT_EQ("vantle unknown (module format 5)", VersionLine(""));
}

TEST(UsageTest, WithAndWithoutMessage) {
  std::ostringstream err;
  EXPECT_EQ(ExitUsage, Usage(err));
  EXPECT_EQ(UsageText, err.str());
  err.str("");
  EXPECT_EQ(ExitUsage, Usage(err, "unknown option -x"));
  EXPECT_EQ(std::string("vantle: unknown option -x\n") + UsageText, err.str());
}

using ArgumentTest = TempTree;

// Arguments are read in order, and the first one that settles the outcome decides. "--version
// nosuch" prints the version before nosuch is checked, while "nosuch --version" fails on nosuch.
// "-" and "--" are unknown options, and an empty string or a file is not a folder. std::nullopt
// means the checks passed and the run goes on.
TEST_F(ArgumentTest, FirstDecidingArgumentWins) {
  File("file.vt");
  const std::string dir = Root + "d";
  fs::create_directory(dir);
  const struct {
    TStringArray args;
    std::optional<int> status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, ExitUsage, "", UsageText},
      {{"-h"}, ExitUsage, "", UsageText},
      {{"--help", "--version"}, ExitUsage, "", UsageText},
      {{"--version", "nosuch"}, ExitOk, "vantle 0.1.0rc1 (module format 5)\n", ""},
      {{"nosuch", "--version"}, ExitUsage, "", "vantle: not a folder: nosuch\n"},
      {{dir, "-h"}, ExitUsage, "", UsageText},
      {{"-"}, ExitUsage, "", std::string("vantle: unknown option -\n") + UsageText},
      {{"--", dir}, ExitUsage, "", std::string("vantle: unknown option --\n") + UsageText},
      {{dir, ""}, ExitUsage, "", "vantle: not a folder: \n"},
      {{Root + "file.vt"}, ExitUsage, "", "vantle: not a folder: " + Root + "file.vt\n"},
      {{dir}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    TStringArray folders;
    // Names a failing case by its first argument, or by (none) for the empty list.
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(c.status, CheckArguments(c.args, folders, out, err)) << label;
    EXPECT_EQ(c.out, out.str()) << label;
    EXPECT_EQ(c.err, err.str()) << label;
  }
}

// Paths are normalised as text: "a/./b/..//" becomes "a/" and "/" stays as it is. The link alias
// keeps its own name rather than its target's, and each result ends in exactly one slash.
TEST_F(ArgumentTest, FoldersAreAbsoluteWithOneTrailingSlash) {
  fs::create_directories(Root + "a/b");
  Link("alias", "a/b");
  std::ostringstream out;
  std::ostringstream err;
  TStringArray folders;
  const TStringArray args = {Root + "a/./b/..//", "/", Root + "alias", Root + "a/b/"};
  EXPECT_EQ(std::nullopt, CheckArguments(args, folders, out, err));
  EXPECT_EQ((TStringArray{Root + "a/", "/", Root + "alias/", Root + "a/b/"}), folders);
  EXPECT_EQ("", out.str() + err.str());
}

TEST_F(ArgumentTest, DotDotAfterALinkMustNameAFolderAsWritten) {
  // For the system alias/.. is Root/a; the run reads it as Root, as it does
  // every path, and scans the folder so named, or refuses the argument.
  fs::create_directories(Root + "a/b/c");
  fs::create_directory(Root + "b");
  Link("alias", "a/b");
  // The system reads alias/../b as Root/a/b and alias/../b/c as Root/a/b/c, and both exist. Read
  // as written, they are Root/b, which is a folder, and Root/b/c, which is missing, so only the
  // first argument is accepted.
  const struct {
    std::string arg;
    std::optional<int> status;
    TStringArray folders;
    std::string err;
  } cases[] = {
      {Root + "alias/../b", std::nullopt, {Root + "b/"}, ""},
      {Root + "alias/../b/c", ExitUsage, {}, "vantle: not a folder: " + Root + "alias/../b/c\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    TStringArray folders;
    EXPECT_EQ(c.status, CheckArguments({c.arg}, folders, out, err)) << c.arg;
    EXPECT_EQ(c.folders, folders) << c.arg;
    EXPECT_EQ(c.err, err.str()) << c.arg;
  }
}

TEST_F(ArgumentTest, RelativeFolderNeedsTheCurrentFolder) {
  // A removed current folder is still a folder, but "." no longer has an
  // absolute path: it must not become "/" (the whole file system).
  const fs::path before = fs::current_path();
  fs::create_directory(Root + "gone");
  fs::current_path(Root + "gone");
  // Once its folder is removed, the process sits in a folder with no name, so asking for the
  // current path fails with No such file or directory.
  fs::remove(Root + "gone");
  std::ostringstream out;
  std::ostringstream err;
  TStringArray folders;
  // Root comes first and is accepted. The failure comes from "." alone, and the message names it
  // as written.
  const std::optional<int> status = CheckArguments({Root, "."}, folders, out, err);
  // The current folder is restored before the checks, so later tests run from the original folder.
  fs::current_path(before);
  EXPECT_EQ(ExitUsage, status);
  EXPECT_EQ("vantle: cannot resolve .: the current folder cannot be found: No such file or directory\n",
            out.str() + err.str());
}

TEST_F(ArgumentTest, FolderTooDeepToNameCannotBeResolved) {
  // "." is a folder, but its absolute path is longer than any path the
  // system takes: the run cannot name it, which is no "not a folder".
  const fs::path before = fs::current_path();
  // Each level adds nine bytes, "dddddddd/", so the depth passes PATH_MAX. With a PATH_MAX of
  // 4096, for example, 513 levels give at least 4617 bytes.
  const int levels = PATH_MAX / 8 + 1;
  // Each step changes folder by a short relative name, so no call ever has to take the full path.
  ASSERT_EQ(0, ::chdir(Root.c_str()));
  for (int i = 0; i < levels; ++i) ASSERT_TRUE(::mkdir("dddddddd", 0700) == 0 && ::chdir("dddddddd") == 0);
  std::ostringstream out;
  std::ostringstream err;
  TStringArray folders;
  const std::optional<int> status = CheckArguments({"."}, folders, out, err);
  // Climbs back one level at a time: the deepest paths cannot be named whole.
  for (int i = 0; i < levels; ++i) ASSERT_TRUE(::chdir("..") == 0 && ::rmdir("dddddddd") == 0);
  fs::current_path(before);
  EXPECT_EQ(ExitUsage, status);
  // The message carries the system's own reason, not "not a folder".
  EXPECT_EQ("vantle: cannot resolve .: File name too long\n", out.str() + err.str());
}

using CollectTest = TempTree;

// Hidden files count, but only the exact lowercase .vt ending does. A link to a missing file is
// skipped, and the link sub/other makes other/c.vt appear a second time under its linked name. The
// empty folder adds nothing.
TEST_F(CollectTest, FindsVtFilesFollowingLinks) {
  File("a.vt");
  File(".hidden.vt");
  File("sub/deep/b.vt");
  File("upper.VT");
  File("plain.txt");
  File("other/c.vt");
  Link("dangling.vt", "nowhere.vt");
  Link("sub/other", "../other");
  fs::create_directory(Root + "empty");
  TStringArray list;
  CollectVt(Root, list);
  // The list is sorted before comparing, so the order in which CollectVt appends is not part of
  // what is checked.
  SortVtPaths(list);
  EXPECT_EQ(".hidden.vt\na.vt\nother/c.vt\nsub/deep/b.vt\nsub/other/c.vt\n", Relative(list));
}

// sub/self points at sub itself and adds nothing. The three links that climb to Root each yield
// Root's a.vt, but none of them goes back down into Root's sub.
TEST_F(CollectTest, LinkCyclesEndTheDescent) {
  File("a.vt");
  File("sub/b.vt");
  Link("sub/self", ".");
  Link("sub/up", "..");
  Link("sub/up2", "..");
  Link("sub/deeper/back", "../..");
  TStringArray list;
  CollectVt(Root + "sub", list);
  SortVtPaths(list);
  // The links above the scanned folder lead into the root, whose "sub" is
  // on the descent already; without the cut the two links to ".." would
  // double the work at every level.
  EXPECT_EQ("sub/b.vt\nsub/deeper/back/a.vt\nsub/up/a.vt\nsub/up2/a.vt\n", Relative(list));
}

TEST_F(CollectTest, MissingFolderContributesNothing) {
  TStringArray list = {"kept"};
  // A folder that does not exist neither throws nor clears what the list already holds.
  CollectVt(Root + "nosuch", list);
  EXPECT_EQ((TStringArray{"kept"}), list);
}

// With no file descriptor left, no folder can be listed: the run fails
// rather than report that it found nothing. (The failure is looked at once
// the limit is back: the sanitizers' checks may need a descriptor.)
TEST_F(CollectTest, NoFileDescriptorLeftFailsTheRun) {
  File("w/a.vt", "A");
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  // dup returns the lowest free descriptor number. Closing it again and setting the soft limit to
  // that number leaves no free number below the limit, so the next open fails.
  const int lowestFree = ::dup(0);
  ASSERT_LE(0, lowestFree);
  ::close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &none));
  TStringArray list;
  std::exception_ptr failure;
  try {
    CollectVt(Root + "w", list);
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_NE(nullptr, failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ERunFailure& e) {
    // The folder appears with its trailing slash, followed by the system's reason.
    EXPECT_EQ("cannot list " + Root + "w/: Too many open files", std::string(e.what()));
  }
}

// Paths are compared with letter case folded first, and raw bytes decide only ties. "A.vt" and
// "a.vt" fold alike, and 'A' (0x41) comes before 'a' (0x61). After "a", '-' (0x2D) sorts before
// '.' (0x2E), '/' (0x2F) and '_' (0x5F). "Zeta.vt" precedes "zeta/x.vt" because '.' is below '/'.
// Bytes above 0x7F sort after all of these.
TEST(SortTest, FoldsLetterCaseThenRawBytes) {
  TStringArray paths = {"/w/zeta/x.vt", "/w/b.vt", "/w/a_b.vt", "/w/a/c.vt", "/w/Zeta.vt",
                        "/w/A.vt",      "/w/a.b.vt", "/w/a-b.vt", "/w/a.vt", "/w/\xC9.vt",
                        "/w/\xE9.vt",   "/w/\xD7.vt", "/w/\xF7.vt"};
  SortVtPaths(paths);
  // 0xC9 folds to 0xE9; 0xD7 has no lower case and sorts below 0xE9.
  EXPECT_EQ((TStringArray{"/w/a-b.vt", "/w/a.b.vt", "/w/A.vt", "/w/a.vt", "/w/a/c.vt",
                          "/w/a_b.vt", "/w/b.vt", "/w/Zeta.vt", "/w/zeta/x.vt", "/w/\xD7.vt",
                          "/w/\xC9.vt", "/w/\xE9.vt", "/w/\xF7.vt"}),
            paths);
}

// Claim returns null for a new output; otherwise it returns the source that claimed first.
// "/w/A_B.py" folds to the earlier "/w/a_b.py". "/W/" folds to "/w/" and 0xC9 folds to 0xE9, so
// the later 0xE9 claim points back at "/W/1.vt". A trailing blank changes the length and so never
// matches.
TEST(ClaimsTest, FoldedOutputsCollideWithTheFirstClaim) {
  TOutputClaims claims;
  EXPECT_EQ(nullptr, claims.Claim("/w/a_b.py", "/w/a.b.vt"));
  EXPECT_EQ(nullptr, claims.Claim("/w/\xD7.py", "/w/\xD7.vt"));
  const std::string* earlier = claims.Claim("/w/A_B.py", "/w/A_B.vt");
  ASSERT_NE(nullptr, earlier);
  EXPECT_EQ("/w/a.b.vt", *earlier);
  EXPECT_EQ(nullptr, claims.Claim("/w/\xF7.py", "/w/\xF7.vt"));  // 0xD7 has no lower case
  EXPECT_EQ(nullptr, claims.Claim("/w/a_b.py ", "/w/x.vt"));     // lengths differ
  EXPECT_EQ(nullptr, claims.Claim("/W/\xC9.py", "/W/1.vt"));
  earlier = claims.Claim("/w/\xE9.py", "/w/2.vt");
  ASSERT_NE(nullptr, earlier);
  EXPECT_EQ("/W/1.vt", *earlier);
}

using WriteTest = TempTree;

TEST_F(WriteTest, CreatesAndTruncatesWithModeBeforeUmask) {
  // The umask is 022 only for this call, so the mode checked is the one WriteText asks for with
  // 022 removed, here 0644.
  const mode_t old = ::umask(022);
  // The explicit length of 5 keeps the NUL byte in the string, so the carriage return and the NUL
  // must both come back unchanged.
  WriteText(Root + "a.py", std::string("x\r\n\0y", 5));
  ::umask(old);
  EXPECT_EQ(std::string("x\r\n\0y", 5), Read(Root + "a.py"));
  struct stat info {};
  ASSERT_EQ(0, ::stat((Root + "a.py").c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777u);
  // Writing the empty text over five bytes must truncate the file rather than leave the old bytes.
  WriteText(Root + "a.py", "");
  EXPECT_EQ("", Read(Root + "a.py"));
}

// A path that cannot be opened, whether a folder or a file in a missing folder, gives
// EFCreateError with the quoted path and the system's reason. /dev/full opens but refuses every
// write, which gives EWriteError with no path.
TEST_F(WriteTest, FailuresCarryKindAndMessage) {
  fs::create_directory(Root + "dir.py");
  const struct {
    std::string path;
    std::string kind;
    std::string message;
  } cases[] = {
      {Root + "dir.py", "EFCreateError",
       "Unable to create file \"" + Root + "dir.py\": Is a directory"},
      {Root + "nosuch/a.py", "EFCreateError",
       "Unable to create file \"" + Root + "nosuch/a.py\": No such file or directory"},
      {"/dev/full", "EWriteError", "Stream write error"},
  };
  for (const auto& c : cases) {
    try {
      WriteText(c.path, "text");
      ADD_FAILURE() << "no failure for " << c.path;
    } catch (const EFileError& e) {
      EXPECT_EQ(c.kind, e.Kind) << c.path;
      EXPECT_EQ(c.message, e.Message) << c.path;
    }
  }
}

using RunTest = TempTree;

TEST_F(RunTest, SummaryAndStatus) {
  std::ostringstream err;
  fs::create_directory(Root + "empty");
  // The summary line is written even when no file was found.
  EXPECT_EQ(ExitOk, CompileFolders({Root + "empty/"}, err));
  EXPECT_EQ("vantle: 0 file(s) written, 0 failed\n", err.str());

  File("w/a.vt", "A");
  File("w/b.vt", "B");
  err.str("");
  EXPECT_EQ(ExitOk, CompileFolders({Root + "w/"}, err));
  EXPECT_EQ("vantle: 2 file(s) written, 0 failed\n", err.str());
  EXPECT_TRUE(fs::exists(Root + "w/a.py"));
  EXPECT_TRUE(fs::exists(Root + "w/b.py"));
}

// Both w/ and w/sub/ are scanned, so w/sub/c.vt is compiled twice and its second copy collides
// with its own first claim. a.b.vt sorts before a_b.vt ('.' is below '_'), and both give a_b.py,
// so a_b.vt fails. That makes two written, two failed and ExitFailed.
TEST_F(RunTest, CollisionsSpanFoldersAndNameTheFirstClaim) {
  File("w/a.b.vt", "first");
  File("w/a_b.vt", "second");
  File("w/sub/c.vt", "C");
  std::ostringstream err;
  EXPECT_EQ(ExitFailed, CompileFolders({Root + "w/", Root + "w/sub/"}, err));
  EXPECT_EQ(Root + "w/a_b.vt:1:1: Output a_b.py would overwrite the one compiled from " + Root +
                "w/a.b.vt\n" + Root +
                "w/sub/c.vt:1:1: Output c.py would overwrite the one compiled from " + Root +
                "w/sub/c.vt\n"
                "vantle: 2 file(s) written, 2 failed\n",
            err.str());
}

// RunVantle takes raw arguments, here a folder without a trailing slash. A write failure is
// reported as source path, error kind and message. b.vt is still written, and nothing goes to the
// output stream.
TEST_F(RunTest, FileFailuresAreReportedWithTheSourcePath) {
  File("w/a.vt", "A");
  fs::create_directories(Root + "w/a.py");
  File("w/b.vt", "B");
  std::ostringstream err;
  std::ostringstream out;
  EXPECT_EQ(ExitFailed, RunVantle({Root + "w"}, out, err));
  EXPECT_EQ(Root + "w/a.vt: EFCreateError: Unable to create file \"" + Root +
                "w/a.py\": Is a directory\n"
                "vantle: 1 file(s) written, 1 failed\n",
            err.str());
  EXPECT_EQ("", out.str());
}

}  // namespace
}  // namespace vantle
