#include "compiler/compiler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// A fresh temporary folder per test, removed afterwards. Root() ends in "/".
class TCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantle-compiler-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    Dir = AbsolutePath(pattern) + "/";
  }
  void TearDown() override { fs::remove_all(Dir); }

  const std::string& Root() const { return Dir; }
  // Writes `text` to the file at `rel` below Root(), creating its folders.
  std::string Write(const std::string& rel, const std::string& text) const {
    const std::string path = Dir + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void MakeDir(const std::string& rel) const { fs::create_directories(Dir + rel); }
  // Makes `compiler` generate every function afresh for each module and
  // translate every expression anew: the output reuse must reproduce.
  static void GenerateAfresh(TCompiler& compiler) {
    compiler.ReuseFunctions = false;
    compiler.ReuseTranslations = false;
  }
  // f0.vt .. f<length-1>.vt, each importing the next as N.
  void WriteChain(int length) const {
    for (int i = 0; i < length; ++i) {
      const std::string next = i + 1 < length ? "{# import \"f" + std::to_string(i + 1) + ".vt\" as N #}" : "";
      Write("f" + std::to_string(i) + ".vt", next);
    }
  }

  std::string Dir;
};

// The Format text of the compile error `action` raises, or a note that none was raised.
template <typename F>
std::string CompileErrorOf(F action) {
  try {
    action();
  } catch (const ECompileError& e) {
    return e.Format();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------
// Output paths and function names

TEST(OutputPath, MapsTheFileNameBesideTheSource) {
  const struct {
    const char* Source;
    const char* Expected;
  } cases[] = {
      {"/w/card.vt", "/w/card.py"},
      {"/w/card.item.vt", "/w/card_item.py"},
      {"/w/.vt", "/w/.py"},
      {"/w/x.vt.vt", "/w/x_vt.py"},
      {"/w/x.VT", "/w/x_VT.py"},          // only ".vt" in exact bytes is dropped
      {"/w/a.b/c.vt", "/w/a.b/c.py"},     // dots in folders stay
      {"/w/noext", "/w/noext.py"},
      {"card.vt", "card.py"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Expected, OutputPath(c.Source)) << c.Source;
}

TEST(TCompilerFolders, AreStoredAbsoluteWithOneTrailingSlash) {
  const std::string cwd = AbsolutePath(".");
  TCompiler compiler({"/a", "/b/", "/c/./d/..", "rel", "/"});
  const TStringArray expected = {"/a/", "/b/", "/c/", cwd + (cwd == "/" ? "" : "/") + "rel/", "/"};
  EXPECT_EQ(expected, compiler.GetFolders());
}

TEST(MangledName, NamesFollowThePathBelowTheFolder) {
  const struct {
    const char* Path;
    int FolderIndex;
    const char* Expected;
  } cases[] = {
      {"/w/forms/login.vt", 0, "_c_forms_login"},
      {"/w/a-b.vt", 0, "_c_a_b"},
      {"/w/a_b.vt", 0, "_c_a_b_2"},                // collides with a-b.vt
      {"/v/a-b.vt", 1, "_c_a_b_3"},                // same path below another folder
      {"/w/\xC3\xA9t\xC3\xA9.vt", 0, "_c___t__"},  // one "_" per byte
      {"/w/x.vt.vt", 0, "_c_x_vt"},
      {"/w/Card.VT", 0, "_c_Card_VT"},
      {"/elsewhere/y.vt", 0, "_c__elsewhere_y"},   // not below the folder: the whole path
      {"/w/z.vt", 7, "_c__w_z"},                   // no such folder
  };
  TCompiler compiler({"/w", "/v"});
  for (const auto& c : cases) EXPECT_EQ(c.Expected, compiler.MangledName(c.Path, c.FolderIndex)) << c.Path;
  EXPECT_TRUE(compiler.HasName("_c_a_b_2"));
}

TEST(MangledName, ANumberedNameTakenFirstIsSkipped) {
  TCompiler compiler({"/w"});
  EXPECT_EQ("_c_a_b_2", compiler.MangledName("/w/a_b_2.vt", 0));
  EXPECT_EQ("_c_a_b", compiler.MangledName("/w/a-b.vt", 0));
  EXPECT_EQ("_c_a_b_3", compiler.MangledName("/w/a_b.vt", 0));
}

// Each step claims a base (C) or releases a name (R); the name claimed is checked.
TEST(TNameTable, ReleasedNamesAreHandedOutAgainSmallestFirst) {
  const struct {
    char Op;
    const char* Text;
    const char* Claimed;
  } steps[] = {
      {'C', "a", "a"},     {'C', "a", "a_2"},   {'C', "a", "a_3"},  {'C', "a", "a_4"},
      {'R', "a_3", ""},    {'R', "a_2", ""},    {'C', "a", "a_2"},  {'C', "a", "a_3"},
      {'C', "a", "a_5"},   {'R', "a", ""},      {'C', "a", "a"},
      // A freed number taken meanwhile by a name of another base is skipped.
      {'R', "a_2", ""},    {'C', "a_2", "a_2"}, {'C', "a", "a_6"},
      // A suffix with a leading zero is no number of "a".
      {'C', "a_02", "a_02"}, {'R', "a_02", ""}, {'C', "a", "a_7"},
  };
  TNameTable names;
  for (const auto& step : steps) {
    if (step.Op == 'C') {
      EXPECT_EQ(step.Claimed, names.Claim(step.Text)) << "claim " << step.Text;
    } else {
      names.Release(step.Text);
      EXPECT_FALSE(names.Contains(step.Text));
    }
  }
  EXPECT_EQ(7u, names.Size());  // a and a_2 .. a_7
}

TEST(TNameTable, ManyCollidingNamesStayCheap) {
  TNameTable names;
  for (int i = 1; i <= 20000; ++i) {
    const std::string expected = i == 1 ? "_c_x" : "_c_x_" + std::to_string(i);
    ASSERT_EQ(expected, names.Claim("_c_x"));
  }
  names.Release("_c_x_17");
  EXPECT_EQ("_c_x_17", names.Claim("_c_x"));
  EXPECT_EQ("_c_x_20001", names.Claim("_c_x"));
}

// ---------------------------------------------------------------------------
// Loading

TEST_F(TCompilerTest, LoadReadsAFileOnceAndKeepsItsFirstFolderIndex) {
  const std::string path = Write("card.vt", "<p>{{ attrs }}</p>");
  TCompiler compiler({Root(), Root()});
  TComponent* card = compiler.Load(path, 0);
  ASSERT_NE(nullptr, card);
  EXPECT_EQ(path, card->Path);
  EXPECT_EQ("_c_card", card->FuncName);
  EXPECT_EQ(0, card->FolderIndex);
  EXPECT_TRUE(card->UsesAttrs);
  // Gone from disk, still cached; the same path written with "." and ".." too.
  fs::remove(path);
  EXPECT_EQ(card, compiler.Load(Root() + "sub/.././card.vt", 1));
  EXPECT_EQ(0, card->FolderIndex);
  EXPECT_EQ(1u, compiler.CacheSize());
}

TEST_F(TCompilerTest, LoadParsesArgumentsAndSetsUsesAttrs) {
  const std::string path = Write("card.vt", "{# def title, n: int = 1 #}\n{# Attrs only #}{{ title }}");
  TCompiler compiler({Root()});
  TComponent* card = compiler.Load(path, 0);
  ASSERT_EQ(2u, card->Args.size());
  EXPECT_EQ("title", card->Args[0].Name);
  EXPECT_EQ("n", card->Args[1].Name);
  EXPECT_EQ("int", card->Args[1].Annotation);
  EXPECT_EQ("1", card->Args[1].Default);
  EXPECT_FALSE(card->UsesAttrs);
  EXPECT_EQ(path, card->Doc->FileName);
}

TEST_F(TCompilerTest, AComponentImportedTwiceIsSharedWithOneName) {
  Write("lib/card.vt", "<p>card</p>");
  const std::string a = Write("a.vt", "{# import \"lib/card.vt\" as Card #}<Card />");
  const std::string b = Write("pages/b.vt", "{# import \"../lib/card.vt\" as Box #}<Box />");
  TCompiler compiler({Root()});
  TComponent* first = compiler.Load(a, 0);
  TComponent* second = compiler.Load(b, 0);
  ASSERT_EQ(1u, first->Deps.size());
  ASSERT_EQ(1u, second->Deps.size());
  EXPECT_EQ("Card", first->Deps[0].Alias);
  EXPECT_EQ("Box", second->Deps[0].Alias);
  EXPECT_EQ(first->Deps[0].Component, second->Deps[0].Component);
  EXPECT_EQ(first->Deps[0].Component, first->FindDep("Card"));
  EXPECT_EQ("_c_lib_card", first->Deps[0].Component->FuncName);
  EXPECT_EQ(3u, compiler.CacheSize());
}

TEST_F(TCompilerTest, AnImportCycleLoadsEachFileOnce) {
  const std::string a = Write("a.vt", "{# import \"./b.vt\" as B #}<B />");
  const std::string b = Write("b.vt", "{# import \"./a.vt\" as A #}{# import \"./b.vt\" as Self #}<A />");
  TCompiler compiler({Root()});
  TComponent* ca = compiler.Load(a, 0);
  ASSERT_EQ(1u, ca->Deps.size());
  TComponent* cb = ca->Deps[0].Component;
  EXPECT_EQ(b, cb->Path);
  ASSERT_EQ(2u, cb->Deps.size());
  EXPECT_EQ(ca, cb->Deps[0].Component);
  EXPECT_EQ(cb, cb->Deps[1].Component);  // a file importing itself
  EXPECT_EQ(2u, compiler.CacheSize());
  EXPECT_EQ(cb, compiler.Load(b, 0));
}

TEST_F(TCompilerTest, NamesAreHandedOutInDepthFirstLoadOrder) {
  Write("x/a-b.vt", "");
  Write("y/a_b.vt", "");
  const std::string root = Write("a_b.vt",
                                 "{# import \"x/a-b.vt\" as First #}"
                                 "{# import \"y/a_b.vt\" as Second #}");
  TCompiler compiler({Root()});
  TComponent* c = compiler.Load(root, 0);
  EXPECT_EQ("_c_a_b", c->FuncName);
  EXPECT_EQ("_c_x_a_b", c->FindDep("First")->FuncName);
  EXPECT_EQ("_c_y_a_b", c->FindDep("Second")->FuncName);
}

TEST_F(TCompilerTest, AFailedLoadLeavesNoEntryAndNoNameAndFailsAgain) {
  const std::string a = Write("a.vt", "{# import \"./missing.vt\" as M #}");
  TCompiler compiler({Root()});
  const std::string expected = a + ":1:1: Cannot find `./missing.vt` (looked for " + Root() + "missing.vt)";
  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(a, 0); }));
  EXPECT_EQ(nullptr, compiler.FindCached(a));
  EXPECT_FALSE(compiler.HasName("_c_a"));
  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(a, 0); }));
  EXPECT_EQ(0u, compiler.CacheSize());
}

TEST_F(TCompilerTest, ABrokenComponentIsReportedForEachImporter) {
  const std::string broken = Write("broken.vt", "<p>\n  {{ x </p>");
  const std::string a = Write("a.vt", "{# import \"broken.vt\" as B #}<B />");
  const std::string b = Write("b.vt", "{# import \"broken.vt\" as B #}<B />");
  TCompiler compiler({Root()});
  const std::string expected = broken + ":2:3: Unclosed `{{`";
  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(a, 0); }));
  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(b, 0); }));
  EXPECT_EQ(0u, compiler.CacheSize());
  EXPECT_FALSE(compiler.HasName("_c_broken"));
}

TEST_F(TCompilerTest, ComponentsFinishedBeforeAFailureStayCached) {
  const std::string ok = Write("ok.vt", "<p>ok</p>");
  const std::string a = Write("a.vt",
                              "{# import \"ok.vt\" as Ok #}\n"
                              "{# import \"missing.vt\" as M #}");
  TCompiler compiler({Root()});
  EXPECT_EQ(a + ":2:1: Cannot find `missing.vt` in any of the folders",
            CompileErrorOf([&] { compiler.Load(a, 0); }));
  EXPECT_NE(nullptr, compiler.FindCached(ok));
  EXPECT_TRUE(compiler.HasName("_c_ok"));
  EXPECT_EQ(nullptr, compiler.FindCached(a));
}

// b and c finish while a is still loading, and reach a through a cycle; when
// a then fails they are dropped too, and the next file reaching them loads
// and fails them again instead of using a freed component.
TEST_F(TCompilerTest, ComponentsReachingAFailedOneAreDroppedWithIt) {
  const std::string a = Write("a.vt",
                              "{# import \"b.vt\" as B #}\n"
                              "{# import \"missing.vt\" as M #}");
  const std::string b = Write("b.vt", "{# import \"c.vt\" as C #}{# import \"side.vt\" as S #}");
  const std::string c = Write("c.vt", "{# import \"a.vt\" as A #}");
  const std::string side = Write("side.vt", "");
  TCompiler compiler({Root()});
  const std::string expected = a + ":2:1: Cannot find `missing.vt` in any of the folders";
  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(a, 0); }));
  for (const std::string& path : {a, b, c}) EXPECT_EQ(nullptr, compiler.FindCached(path)) << path;
  for (const char* name : {"_c_a", "_c_b", "_c_c"}) EXPECT_FALSE(compiler.HasName(name)) << name;
  EXPECT_NE(nullptr, compiler.FindCached(side));  // imports nothing that failed
  EXPECT_EQ(1u, compiler.CacheSize());

  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(c, 0); }));
  EXPECT_EQ(expected, CompileErrorOf([&] { compiler.Load(b, 0); }));
  EXPECT_EQ(1u, compiler.CacheSize());
  // Once a is fixed, the whole cycle loads, with the names freed earlier.
  Write("a.vt", "{# import \"b.vt\" as B #}");
  TComponent* ca = compiler.Load(a, 0);
  EXPECT_EQ("_c_a", ca->FuncName);
  EXPECT_EQ("_c_b", ca->FindDep("B")->FuncName);
  EXPECT_EQ(4u, compiler.CacheSize());
}

// Without a cycle, every file of a failed chain fails again the same way:
// the failure is kept, and the chain is not read again. With folders inside
// one another it is kept for the folder the file was loaded under: below
// another, a relative import may go outside it.
TEST_F(TCompilerTest, AFailedChainWithoutACycleKeepsItsFailure) {
  const std::string a = Write("a.vt", "{# import \"b.vt\" as B #}{# import \"ok.vt\" as O #}");
  const std::string b = Write("b.vt", "{# import \"ok.vt\" as O #}{# import \"c.vt\" as C #}");
  Write("ok.vt", "");
  const std::string expected = Write("c.vt", "x{{") + ":1:2: Unclosed `{{`";
  TCompiler apart({Root()});
  TCompiler nested({Root(), Root() + "sub/"});
  for (TCompiler* compiler : {&apart, &nested})
    EXPECT_EQ(expected, CompileErrorOf([&] { compiler->Load(a, 0); }));
  fs::remove(b);
  Write("c.vt", "fixed");
  for (TCompiler* compiler : {&apart, &nested}) {
    EXPECT_EQ(expected, CompileErrorOf([&] { compiler->Load(b, 0); }));
    EXPECT_EQ(expected, CompileErrorOf([&] { compiler->Load(a, 0); }));
    EXPECT_EQ(1u, compiler->CacheSize());  // ok.vt
  }
  // t finds s under the inner folder only, where s fails; once s has loaded
  // under the outer one, t finds it cached and loads too.
  const std::string s = Write("sub/s.vt", "{# import \"../ok.vt\" as O #}");
  const std::string t = Write("t.vt", "{# import \"s.vt\" as S #}");
  const std::string outside = s + ":1:1: Import `../ok.vt` goes outside of the folder " + Root() + "sub/";
  EXPECT_EQ(outside, CompileErrorOf([&] { nested.Load(t, 0); }));
  EXPECT_EQ(outside, CompileErrorOf([&] { nested.Load(s, 1); }));
  EXPECT_NE(nullptr, nested.Load(s, 0));
  EXPECT_NE(nullptr, nested.Load(t, 0));
}

// A kept failure holds only while the run writes nothing it depends on: a
// module that an import looked for in vain (also at the end of a link), or
// one whose text a failed load read. Other writes keep it.
TEST_F(TCompilerTest, AKeptFailureIsForgottenOnceTheRunWritesWhatItDependsOn) {
  const auto written = [&](TCompiler& compiler, const std::string& rel, const std::string& text) {
    const std::string path = Write(rel, text);
    const int fd = ::open(path.c_str(), O_RDONLY);
    compiler.NoteWritten(path, fd);
    ::close(fd);
  };
  const struct {
    std::string name;
    std::string imported;       // what a.vt imports
    std::string before;         // the text at that path before the write (none: missing)
    std::string link;           // when not empty, the import is this link to `written`
    std::string written;        // the module the run writes
  } cases[] = {
      {"missing module", "m.py", "", "", "m.py"},
      {"module read", "m.py", "x{{", "", "m.py"},
      {"missing at the end of a link", "l.py", "", "sub/../m.py", "m.py"},
  };
  for (const auto& c : cases) {
    fs::remove_all(Root());
    MakeDir("sub");
    const std::string a = Write("a.vt", "{# import \"./" + c.imported + "\" as M #}");
    const std::string z = Write("z.vt", "{# import \"a.vt\" as A #}");
    if (!c.before.empty()) Write(c.imported, c.before);
    if (!c.link.empty()) fs::create_symlink(c.link, Root() + c.imported);
    TCompiler compiler({Root()});
    const std::string failure = CompileErrorOf([&] { compiler.Load(a, 0); });
    ASSERT_NE("(no error)", failure) << c.name;
    written(compiler, "other.py", "");
    Write(c.written, "fine");  // not by the run: the failure stays kept
    EXPECT_EQ(failure, CompileErrorOf([&] { compiler.Load(z, 0); })) << c.name;
    written(compiler, c.written, "fine");
    EXPECT_EQ("(no error)", CompileErrorOf([&] { compiler.Load(z, 0); })) << c.name;
  }
}

// A write forgets the failures that depend on it and the ones that met
// them (d failed on c's kept failure), not the others.
TEST_F(TCompilerTest, AWriteForgetsOnlyTheFailuresThatDependOnIt) {
  const std::string b = Write("b.vt", "x{{");
  const std::string c = Write("c.vt", "{# import \"b.vt\" as B #}");
  const std::string d = Write("d.vt", "{# import \"c.vt\" as C #}");
  const std::string a = Write("a.vt", "{# import \"./m.py\" as M #}");
  TCompiler compiler({Root()});
  const std::string broken = b + ":1:2: Unclosed `{{`";
  for (const std::string& file : {c, d}) EXPECT_EQ(broken, CompileErrorOf([&] { compiler.Load(file, 0); }));
  EXPECT_NE("(no error)", CompileErrorOf([&] { compiler.Load(a, 0); }));
  const auto written = [&](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    const int fd = ::open(path.c_str(), O_RDONLY);
    compiler.NoteWritten(path, fd);
    ::close(fd);
  };
  written(Root() + "m.py", "M");
  Write("b.vt", "fixed");  // not by the run
  for (const std::string& file : {c, d}) EXPECT_EQ(broken, CompileErrorOf([&] { compiler.Load(file, 0); }));
  EXPECT_NE(nullptr, compiler.Load(a, 0));
  written(b, "fixed");
  EXPECT_NE(nullptr, compiler.Load(d, 0));
}

// f fails through the cycle f -> p -> f with b2's error; r enters the cycle
// at p, where f is met first and b1's error comes first. Keeping f's failure
// would report b2 for r.
TEST_F(TCompilerTest, AFailureThroughACycleIsNotKept) {
  const std::string f = Write("f.vt", "{# import \"p.vt\" as P #}{# import \"b1.vt\" as B #}");
  Write("p.vt", "{# import \"f.vt\" as F #}{# import \"b2.vt\" as B #}");
  const std::string r = Write("r.vt", "{# import \"p.vt\" as P #}");
  const std::string b1 = Write("b1.vt", "x{{");
  const std::string b2 = Write("b2.vt", "y{{");
  TCompiler compiler({Root()});
  EXPECT_EQ(b2 + ":1:2: Unclosed `{{`", CompileErrorOf([&] { compiler.Load(f, 0); }));
  EXPECT_EQ(b1 + ":1:2: Unclosed `{{`", CompileErrorOf([&] { compiler.Load(r, 0); }));
}

TEST_F(TCompilerTest, AnUnreadableFileRaisesAFileErrorAndCachesNothing) {
  const std::string a = Write("a.vt", "{# import \"dir.vt\" as D #}");
  MakeDir("dir.vt");  // a folder: not found by import resolution
  TCompiler compiler({Root()});
  try {
    compiler.Load(Root() + "nosuch.vt", 0);
    FAIL() << "no error";
  } catch (const EFileError& e) {
    EXPECT_EQ("EFOpenError", e.Kind);
    EXPECT_NE(std::string::npos, e.Message.find(Root() + "nosuch.vt")) << e.Message;
  }
  EXPECT_EQ(a + ":1:1: Cannot find `dir.vt` in any of the folders", CompileErrorOf([&] { compiler.Load(a, 0); }));
  EXPECT_EQ(0u, compiler.CacheSize());
}

TEST_F(TCompilerTest, AnImportOfAnUnreadableFileDropsTheImporter) {
  const std::string a = Write("a.vt", "{# import \"fifo.vt\" as F #}");
  ASSERT_EQ(0, ::mkfifo((Root() + "fifo.vt").c_str(), 0600));
  TCompiler compiler({Root()});
  EXPECT_THROW(compiler.Load(a, 0), EFileError);
  EXPECT_EQ(0u, compiler.CacheSize());
  EXPECT_FALSE(compiler.HasName("_c_a"));
}

// Import chains are followed without recursion, in loading and in module
// assembly: thousands deep is fine.
TEST_F(TCompilerTest, ALongImportChain) {
  const int length = 5000;
  WriteChain(length);
  TCompiler compiler({Root()});
  TComponent* c = compiler.Load(Root() + "f0.vt", 0);
  const std::string module = compiler.CompileModule(*c);
  EXPECT_NE(std::string::npos, module.find("SOURCES = ('f4999.vt', 'f4998.vt', "));
  EXPECT_NE(std::string::npos, module.find("def _c_f4999("));
  EXPECT_TRUE(EndsWith(module, "\nrender = _c_f0\n"));
  int depth = 1;
  while (TComponent* next = c->FindDep("N")) {
    c = next;
    ++depth;
  }
  EXPECT_EQ(length, depth);
  // A broken end drops the whole fresh chain.
  Write("g0.vt", "{# import \"f1.vt\" as N #}{# import \"missing.vt\" as M #}");
  Write("f" + std::to_string(length - 1) + ".vt", "{# import \"g0.vt\" as Back #}");
  TCompiler again({Root()});
  EXPECT_EQ(Root() + "g0.vt:1:26: Cannot find `missing.vt` in any of the folders",
            CompileErrorOf([&] { again.Load(Root() + "g0.vt", 0); }));
  EXPECT_EQ(0u, again.CacheSize());
}

// ---------------------------------------------------------------------------
// Import resolution

class TResolveTest : public TCompilerTest {
 protected:
  // The importing component: the file at `rel` below Root() under folder
  // `folderIndex`, whose imports stand at line 2, column 3 (offset 4).
  void SetImporter(const std::string& rel, int folderIndex) {
    Importer.Path = Root() + rel;
    Importer.FolderIndex = folderIndex;
    Importer.Doc = std::make_unique<TDocument>();
    Importer.Doc->FileName = Importer.Path;
    Importer.Doc->Source = "\n  {# import #}";
  }
  // "path|index" of the resolution of `text`, or the error line.
  std::string Resolve(TCompiler& compiler, const std::string& text) {
    const TImportDecl decl{text, "X", 4};
    std::string result;
    const std::string error = CompileErrorOf([&] {
      int index = 99;
      result = compiler.ResolveImport(Importer, decl, index);
      result += "|" + std::to_string(index);
    });
    return error == "(no error)" ? result : error;
  }

  TComponent Importer;
};

TEST_F(TResolveTest, ImportsResolveAgainstTheirFolders) {
  Write("w/card.vt", "");
  Write("w/pages/card.vt", "");
  Write("w/pages/home.vt", "");
  Write("a/lib/x.vt", "");
  Write("b/lib/x.vt", "");
  Write("b/lib/only-b.vt", "");
  Write("outside.vt", "");
  MakeDir("w/pages/sub");
  fs::create_symlink(Root() + "w/card.vt", Root() + "w/link.vt");
  fs::create_symlink(Root() + "w/none.vt", Root() + "w/dangling.vt");
  TCompiler compiler({Root() + "w", Root() + "a", Root() + "b"});
  SetImporter("w/pages/home.vt", 0);
  const std::string at = Importer.Path + ":2:3: ";
  const std::string w = Root() + "w/";
  const struct {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"./card.vt", w + "pages/card.vt|0"},
      {"../card.vt", w + "card.vt|0"},
      {"./home.vt", w + "pages/home.vt|0"},  // itself
      {"./sub/../card.vt", w + "pages/card.vt|0"},
      {"../link.vt", w + "link.vt|0"},       // links are followed, not resolved
      {"card.vt", w + "card.vt|0"},          // not beside the importing file
      {"lib/x.vt", Root() + "a/lib/x.vt|1"}, // the first folder holding it
      {"lib/only-b.vt", Root() + "b/lib/only-b.vt|2"},
      {"/card.vt", w + "card.vt|0"},
      {"../../card.vt", at + "Import `../../card.vt` goes outside of the folder " + w},
      {"../../outside.vt", at + "Import `../../outside.vt` goes outside of the folder " + w},
      {"../../a/lib/x.vt", at + "Import `../../a/lib/x.vt` goes outside of the folder " + w},
      {"./../../nosuch.vt", at + "Import `./../../nosuch.vt` goes outside of the folder " + w},
      {"./nosuch.vt", at + "Cannot find `./nosuch.vt` (looked for " + w + "pages/nosuch.vt)"},
      {"./sub", at + "Cannot find `./sub` (looked for " + w + "pages/sub)"},
      {"../dangling.vt", at + "Cannot find `../dangling.vt` (looked for " + w + "dangling.vt)"},
      {".hidden.vt", at + "Cannot find `.hidden.vt` (looked for " + w + "pages/.hidden.vt)"},
      {"@lib/x.vt", at + "Prefixed imports (`@name/...`) are not supported by vantle"},
      {"@", at + "Prefixed imports (`@name/...`) are not supported by vantle"},
      {"nosuch.vt", at + "Cannot find `nosuch.vt` in any of the folders"},
      {"pages/sub", at + "Cannot find `pages/sub` in any of the folders"},
      {"pages/../../outside.vt", at + "Cannot find `pages/../../outside.vt` in any of the folders"},
      {std::string("./card.vt\0x", 11), at + "Cannot find `./card.vt" + std::string(1, '\0') + "x` (looked for " + w +
                                            "pages/card.vt" + std::string(1, '\0') + "x)"},
      {std::string("card.vt\0", 8), at + "Cannot find `card.vt" + std::string(1, '\0') + "` in any of the folders"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Expected, Resolve(compiler, c.Text)) << c.Text;
}

TEST_F(TResolveTest, ARelativeImportStaysInItsOwnFolder) {
  Write("a/x.vt", "");
  Write("b/x.vt", "");
  TCompiler compiler({Root() + "a", Root() + "b"});
  SetImporter("b/x.vt", 1);
  EXPECT_EQ(Root() + "b/x.vt|1", Resolve(compiler, "./x.vt"));
  EXPECT_EQ(Importer.Path + ":2:3: Import `../a/x.vt` goes outside of the folder " + Root() + "b/",
            Resolve(compiler, "../a/x.vt"));
  EXPECT_EQ(Root() + "a/x.vt|0", Resolve(compiler, "x.vt"));  // folder-rooted: the first folder wins
}

TEST_F(TCompilerTest, ImportErrorsPointAtTheDeclaration) {
  const std::string a = Write("a.vt", "{# css a.css #}\r\n\t{# import \"@x/y.vt\" as Y #}");
  TCompiler compiler({Root()});
  EXPECT_EQ(a + ":2:2: Prefixed imports (`@name/...`) are not supported by vantle",
            CompileErrorOf([&] { compiler.Load(a, 0); }));
}

// ---------------------------------------------------------------------------
// Module assembly

// The module's outline: its CSS, JS, SOURCES and render lines and the def
// line of every top-level function, one per line.
std::string Outline(const std::string& module) {
  std::string out;
  for (const std::string& line : Split(module, '\n')) {
    if (StartsWith(line, "def ") || StartsWith(line, "CSS = ") || StartsWith(line, "JS = ") ||
        StartsWith(line, "SOURCES = ") || StartsWith(line, "render = ")) {
      out += StartsWith(line, "def ") ? line.substr(0, line.find('(')) : line;
      out += '\n';
    }
  }
  return out;
}

TEST_F(TCompilerTest, ModuleOfTheWorkedExample) {
  Write("w/pages/card.vt", "{# css card.css #}");
  const std::string home = Write("w/pages/home.vt", "{# import \"./card.vt\" as Card #}<Card title=\"Hi\" />");
  TCompiler compiler({Root() + "w"});
  const std::string expected =
      "# Generated by vantle from home.vt. Do not edit.\n"
      "from vantle.runtime import UNDEFINED, Attrs, Loop, concat, escape, getattr_, getitem, has_attr\n"
      "from vantle.filters import FILTERS as _FILTERS\n"
      "from vantle.tests import TESTS as _TESTS\n"
      "\n"
      "_s = str\n"
      "\n"
      "VANTLE_FORMAT = 5\n"
      "CSS = ('card.css', )\n"
      "JS = ()\n"
      "SOURCES = ('card.vt', 'home.vt', )\n"
      "\n"
      "\n"
      "def _c_pages_card(*, content=\"\", _globals=None, _fills=None, **_extra):\n"
      "    if _globals is None:\n"
      "        _globals = {}\n"
      "    if _fills is None:\n"
      "        _fills = {}\n"
      "    _b = []\n"
      "    _a = _b.append\n"
      "    return \"\".join(_b).lstrip()\n"
      "\n"
      "\n"
      "def _c_pages_home(*, content=\"\", _globals=None, _fills=None, **_extra):\n"
      "    if _globals is None:\n"
      "        _globals = {}\n"
      "    if _fills is None:\n"
      "        _fills = {}\n"
      "    _b = []\n"
      "    _a = _b.append\n"
      "    _a(_c_pages_card(title=\"Hi\", _globals=_globals))\n"
      "    return \"\".join(_b).lstrip()\n"
      "\n"
      "\n"
      "render = _c_pages_home\n";
  TComponent* root = compiler.Load(home, 0);
  EXPECT_EQ(expected, compiler.CompileModule(*root));
  EXPECT_EQ(expected, compiler.CompileModule(*root));  // the same bytes every time
}

// Each case is a folder of templates and the outline of the module of its
// root: components after their imports, each once; css and js entries in
// pre-order, the first form of each under case folding, as Python literals.
TEST_F(TCompilerTest, ModuleOutlines) {
  const struct {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Files;
    std::string Root;
    std::string Expected;
  } cases[] = {
      {"no imports or assets",
       {{"a.vt", "<p>a</p>"}},
       "a.vt",
       "CSS = ()\nJS = ()\nSOURCES = ('a.vt', )\ndef _c_a\nrender = _c_a\n"},
      {"a shared import once",
       {{"a.vt", "{# import \"b.vt\" as B #}{# import \"c.vt\" as C #}<B /><C />"},
        {"b.vt", "{# import \"c.vt\" as C #}<C />"},
        {"c.vt", ""}},
       "a.vt",
       "CSS = ()\nJS = ()\nSOURCES = ('c.vt', 'b.vt', 'a.vt', )\ndef _c_c\ndef _c_b\ndef _c_a\nrender = _c_a\n"},
      {"a cycle from one end",
       {{"a.vt", "{# import \"b.vt\" as B #}<B />"}, {"b.vt", "{# import \"a.vt\" as A #}"}},
       "a.vt",
       "CSS = ()\nJS = ()\nSOURCES = ('b.vt', 'a.vt', )\ndef _c_b\ndef _c_a\nrender = _c_a\n"},
      {"a cycle from the other end",
       {{"a.vt", "{# import \"b.vt\" as B #}<B />"}, {"b.vt", "{# import \"a.vt\" as A #}"}},
       "b.vt",
       "CSS = ()\nJS = ()\nSOURCES = ('a.vt', 'b.vt', )\ndef _c_a\ndef _c_b\nrender = _c_b\n"},
      {"assets",
       {{"a.vt",
         "{# css x.css, it's.css #}{# js \xC3\x89t\xC3\xA9.js #}{# import \"b.vt\" as B #}{# import \"c.vt\" as C #}"},
        {"b.vt", "{# import \"c.vt\" as C #}{# css X.css, y.css #}{# js \xC3\x89T\xC3\xA9.JS, a\\b.js #}"},
        {"c.vt", "{# css Y.CSS, z.css, IT'S.css #}"}},
       "a.vt",
       "CSS = ('x.css', 'it\\'s.css', 'y.css', 'z.css', )\n"
       "JS = ('\xC3\x89t\xC3\xA9.js', 'a\\\\b.js', )\n"
       "SOURCES = ('c.vt', 'b.vt', 'a.vt', )\n"
       "def _c_c\ndef _c_b\ndef _c_a\nrender = _c_a\n"},
      {"assets repeated in one component: the first form",
       {{"c.vt", "{# css Y.CSS, z.css, y.css #}{# css Z.CSS #}{# js a.js, A.JS, a.js #}"}},
       "c.vt",
       "CSS = ('Y.CSS', 'z.css', )\nJS = ('a.js', )\nSOURCES = ('c.vt', )\ndef _c_c\nrender = _c_c\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const std::string folder = "case" + std::to_string(i) + "/";
    for (const auto& [rel, text] : cases[i].Files) Write(folder + rel, text);
    TCompiler compiler({Root() + folder});
    TComponent* root = compiler.Load(Root() + folder + cases[i].Root, 0);
    EXPECT_EQ(cases[i].Expected, Outline(compiler.CompileModule(*root)));
  }
}

// One compiler serves many modules: an entry listed by one module is listed
// again by the next, in that module's own first form.
TEST_F(TCompilerTest, EveryModuleListsItsOwnAssets) {
  const std::string a = Write("m/a.vt", "{# css x.css, y.css #}{# import \"b.vt\" as B #}");
  const std::string b = Write("m/b.vt", "{# css Y.CSS, z.css #}{# js X.CSS #}");
  TCompiler compiler({Root() + "m"});
  const std::string first = Outline(compiler.CompileModule(*compiler.Load(a, 0)));
  EXPECT_NE(std::string::npos, first.find("CSS = ('x.css', 'y.css', 'z.css', )\nJS = ('X.CSS', )\n")) << first;
  const std::string second = Outline(compiler.CompileModule(*compiler.Load(b, 0)));
  EXPECT_NE(std::string::npos, second.find("CSS = ('Y.CSS', 'z.css', )\nJS = ('X.CSS', )\n")) << second;
  EXPECT_EQ(first, Outline(compiler.CompileModule(*compiler.Load(a, 0))));
}

TEST_F(TCompilerTest, ModuleSourcesAreRelativeToTheRootsFolder) {
  Write("w/pages/card.vt", "");
  Write("w/lib/x.vt", "");
  Write("w/lib/deep/y.vt", "");
  Write("w/top.vt", "");
  Write("w/pages/x.vt", "");
  const std::string home = Write("w/pages/home.vt",
                                 "{# import \"./card.vt\" as Card #}{# import \"../lib/x.vt\" as X #}"
                                 "{# import \"lib/deep/y.vt\" as Y #}{# import \"top.vt\" as Top #}");
  // Folder names are matched without regard to ASCII letter case.
  const std::string upper = Write("w/Pages/home.vt", "{# import \"../pages/x.vt\" as X #}");
  const std::string top = Write("w/root.vt", "{# import \"lib/deep/y.vt\" as Y #}");
  TCompiler compiler({Root() + "w"});
  const struct {
    std::string Path;
    const char* Sources;
  } cases[] = {
      {home, "SOURCES = ('card.vt', '../lib/x.vt', '../lib/deep/y.vt', '../top.vt', 'home.vt', )\n"},
      {upper, "SOURCES = ('x.vt', 'home.vt', )\n"},
      {top, "SOURCES = ('lib/deep/y.vt', 'root.vt', )\n"},
  };
  for (const auto& c : cases) {
    const std::string module = compiler.CompileModule(*compiler.Load(c.Path, 0));
    const size_t start = module.find("SOURCES = ");
    EXPECT_EQ(c.Sources, module.substr(start, module.find('\n', start) + 1 - start)) << c.Path;
  }
}

// Temporary ids run on across the functions of one module and restart with
// the next module.
TEST_F(TCompilerTest, ModuleIdsAreSharedByItsFunctions) {
  const std::string a = Write("a.vt", "{# import \"b.vt\" as B #}<B>a</B>");
  const std::string b = Write("b.vt", "{# import \"c.vt\" as C #}<C>b</C>");
  Write("c.vt", "");
  TCompiler compiler({Root()});
  const std::string moduleA = compiler.CompileModule(*compiler.Load(a, 0));
  const std::string functionB = moduleA.substr(moduleA.find("def _c_b"), moduleA.find("def _c_a") - moduleA.find("def _c_b"));
  EXPECT_NE(std::string::npos, functionB.find("    _b1 = []\n"));
  EXPECT_NE(std::string::npos, moduleA.find("    _b2 = []\n", moduleA.find("def _c_a")));
  const std::string moduleB = compiler.CompileModule(*compiler.Load(b, 0));
  EXPECT_NE(std::string::npos, moduleB.find("    _b1 = []\n", moduleB.find("def _c_b")));
}

TEST_F(TCompilerTest, AFailingImportedFunctionFailsTheModule) {
  const std::string a = Write("a.vt", "{# import \"b.vt\" as B #}<B />");
  const std::string b = Write("b.vt", "<p>\n{{ 1 + }}</p>");
  TCompiler compiler({Root()});
  TComponent* root = compiler.Load(a, 0);
  try {
    compiler.CompileModule(*root);
    FAIL() << "no error";
  } catch (const ECompileError& e) {
    EXPECT_EQ(b, e.FileName);
    EXPECT_EQ(2, e.Line);
  }
  EXPECT_EQ(2u, compiler.CacheSize());  // loading stays done; only the module failed
}

// ---------------------------------------------------------------------------
// Functions generated once and reused

// The module text of `path`, or its error line, from `compiler`.
std::string ModuleOrError(TCompiler& compiler, const std::string& path) {
  try {
    return compiler.CompileModule(*compiler.Load(path, 0));
  } catch (const ECompileError& e) {
    return e.Format();
  }
}

// A component's function is generated for the first module that includes it
// and placed, with that module's ids, into every later one: each module must
// equal the one made by generating every function afresh.
TEST_F(TCompilerTest, ReusedFunctionsMatchFreshOnes) {
  Write("lib/item.vt",
        "{# def label, items=[] #}<li>{% for x in items %}{{ loop.index }}:{{ x }}{% else %}none{% endfor %}"
        "</li>{% slot body %}default {{ label }}{% endslot %}");
  Write("lib/tree.vt",
        "{# def nodes #}{% for n in nodes if n.show recursive %}<ul>{{ n.name }}{{ loop(n.kids) }}</ul>"
        "{% else %}-{% endfor %}{% filter upper %}{% for a in nodes %}{{ loop.length }}{% endfor %}{% endfilter %}");
  Write("lib/card.vt",
        "{# import \"./item.vt\" as Item #}{# import \"./tree.vt\" as Tree #}{# def title #}"
        "{% for row in title %}<Item label={{ row }} items={{ loop.cycle(1, 2) }}>{% fill body %}"
        "{% for c in row %}{{ loop.index0 }}{% endfor %}{% endfill %}x</Item>{% endfor %}"
        "<Tree nodes={{ [] }} />{% call wrap %}{{ title }}{% endcall %}");
  Write("lib/broken.vt", "{# def a #}{% for x in a %}{{ loop.index }}{% endfor %}\n{{ 1 + }}");
  // A NUL byte in the text: the function is made afresh for every module.
  constexpr char kNul[] = "{% for x in y %}{{ loop.index }}\0{% endfor %}";
  Write("lib/nul.vt", std::string(kNul, sizeof kNul - 1));
  const std::string one = Write("pages/one.vt",
                                "{# import \"../lib/card.vt\" as Card #}{# import \"../lib/item.vt\" as Item #}"
                                "{% for p in ps %}{{ loop.first }}<Card title={{ p }} />{% endfor %}<Item label=\"i\" />");
  const std::string two = Write("pages/two.vt",
                                "{# import \"../lib/tree.vt\" as Tree #}{# import \"../lib/nul.vt\" as Nul #}"
                                "{# import \"../lib/card.vt\" as Card #}<Nul /><Tree nodes={{ t }} /><Card title=\"t\" />");
  const std::string three = Write("pages/three.vt",
                                  "{# import \"../lib/item.vt\" as Item #}{# import \"../lib/broken.vt\" as B #}<Item /><B />");
  const std::string four = Write("pages/four.vt", "{# import \"../lib/broken.vt\" as B #}<B />");
  // Files that import nothing have their function written while they are
  // parsed: its failures still come after the parse's and the def's.
  const std::string trims = Write("solo/trims.vt",
                                  " {#- c -#} \n{# def x, y #}\n {{- x -}}  <p>{% if y -%} a {%- endif %} {%- set z = 1 %}"
                                  "{% raw -%} r {%- endraw -%}\n tail {{ attrs }}\n");
  const std::string onlyText = Write("solo/text.vt", "{# css a.css #}\n just text \n");
  const std::string lateParseError = Write("solo/late.vt", "{{ 1 + }}{% if a %}");
  const std::string badDef = Write("solo/def.vt", "{# def a b #}{{ 1 + }}");
  const std::string badDefLateParseError = Write("solo/def2.vt", "{# def a b #}{{ 1 }}{% endif %}");
  const std::string untold = Write("solo/untold.vt", "{{ a }}<Card />{{ 1 + }}");
  const std::vector<std::string> roots = {Root() + "lib/item.vt", one,  two, Root() + "lib/card.vt", three, four,
                                          Root() + "lib/broken.vt", one, Root() + "lib/nul.vt", two,
                                          trims, onlyText, lateParseError, badDef, badDefLateParseError, untold, untold};

  TCompiler reused({Root()});
  TCompiler fresh({Root()});
  GenerateAfresh(fresh);
  for (const std::string& root : roots) EXPECT_EQ(ModuleOrError(fresh, root), ModuleOrError(reused, root)) << root;

  // The modules really did share work: kept functions, released trees.
  const TComponent* card = reused.FindCached(Root() + "lib/card.vt");
  ASSERT_NE(nullptr, card);
  ASSERT_NE(nullptr, card->Func);
  EXPECT_LT(0, card->Func->IdCount);
  EXPECT_EQ(0, card->Doc->Nodes.Count());
  EXPECT_TRUE(card->Doc->Source.empty());
  const TComponent* broken = reused.FindCached(Root() + "lib/broken.vt");
  ASSERT_NE(nullptr, broken);
  EXPECT_TRUE(broken->FuncError);
  const TComponent* nul = reused.FindCached(Root() + "lib/nul.vt");
  ASSERT_NE(nullptr, nul);
  EXPECT_EQ(nullptr, nul->Func);
  // Every module that includes the broken component reports its error the same way.
  EXPECT_EQ(Root() + "lib/broken.vt:2:8: Unexpected end of expression",
            ModuleOrError(reused, four));
  EXPECT_EQ(lateParseError + ":1:10: Unclosed block: expected `{% endif %}` before the end of the file",
            ModuleOrError(reused, lateParseError));
  EXPECT_EQ(untold + ":1:8: Component `Card` is not imported; add `{# import \"...\" as Card #}`",
            ModuleOrError(reused, untold));
  // A root's own function is dropped once its module is made, its source
  // kept; a later module that includes it makes the function again (item.vt
  // above, first compiled on its own), and keeps it.
  const TComponent* item = reused.FindCached(Root() + "lib/item.vt");
  ASSERT_NE(nullptr, item);
  ASSERT_NE(nullptr, item->Func);
  EXPECT_TRUE(item->Doc->Source.empty());
  const TComponent* streamed = reused.FindCached(trims);
  ASSERT_NE(nullptr, streamed);
  EXPECT_EQ(nullptr, streamed->Func);
  EXPECT_FALSE(streamed->Doc->Source.empty());
  const std::string usesTrims = Write("solo/uses.vt", "{# import \"./trims.vt\" as T #}<T x=\"1\" y={{ 2 }} />");
  EXPECT_EQ(ModuleOrError(fresh, usesTrims), ModuleOrError(reused, usesTrims));
  ASSERT_NE(nullptr, streamed->Func);
  EXPECT_TRUE(streamed->Doc->Source.empty());
}

// A file compiled on its own has its function written with its module's
// ids. When that module is never written, the function is still kept: a
// module that places it at another base must get it with its own ids, one
// that places it at the same base may take it as it is.
TEST_F(TCompilerTest, AFunctionMadeForItsOwnModuleServesOnlyThatBase) {
  const std::string solo =
      Write("solo.vt", "{# def xs #}{% for x in xs %}{{ loop.index }}{% else %}-{% endfor %}{% set y = 1 %}");
  Write("loops.vt", "{# def a #}{% for b in a %}{{ loop.index }}{{ b }}{% endfor %}");
  const std::string after = Write("after.vt",
                                  "{# import \"loops.vt\" as L #}{# import \"solo.vt\" as S #}"
                                  "<L a={{ 1 }} /><S xs={{ 2 }} />{% for z in w %}{{ loop.index }}{% endfor %}");
  const std::string soloFirst = Write("first.vt", "{# import \"solo.vt\" as S #}<S xs={{ 3 }} />");
  const std::string afterAtItsBase = Write("same.vt", "{# import \"after.vt\" as A #}<A />");
  Write("two.vt", "{% for c in d %}{{ loop.index }}{% endfor %}{% for e in f %}{{ loop.index }}{% endfor %}");
  const std::string afterShifted =
      Write("shifted.vt", "{# import \"two.vt\" as T #}{# import \"after.vt\" as A #}<T /><A />");
  TCompiler reused({Root()});
  TCompiler fresh({Root()});
  GenerateAfresh(fresh);
  // Built and never finished, as when their outputs cannot be made.
  const auto unwritten = [&](const std::string& path, int base) {
    TModuleText module;
    TComponent& component = *reused.Load(path, 0);
    reused.BuildModule(component, module);
    EXPECT_EQ(ModuleOrError(fresh, path), module.Join()) << path;
    EXPECT_NE(nullptr, component.Func);
    if (component.Func) {
      EXPECT_EQ(base, component.Func->IdsWrittenAt) << path;
    }
    return &component;
  };
  const TComponent* soloComponent = unwritten(solo, 0);
  const TComponent* afterComponent = unwritten(after, 2);  // after the ids of loops.vt and solo.vt
  for (const std::string& root : {soloFirst, afterAtItsBase, afterShifted, soloFirst, afterAtItsBase})
    EXPECT_EQ(ModuleOrError(fresh, root), ModuleOrError(reused, root)) << root;
  ASSERT_NE(nullptr, soloComponent->Func);
  EXPECT_EQ(-1, soloComponent->Func->IdsWrittenAt);
  ASSERT_NE(nullptr, afterComponent->Func);
  EXPECT_EQ(-1, afterComponent->Func->IdsWrittenAt);

  // The largest base written in place: ids 991 to 1002 in the marks of
  // ids 1 to 12, three and four bytes long, filled exactly. One more and
  // the marks stay.
  std::string manyLoops;
  for (int i = 0; i < 990; ++i) manyLoops += "{% for i in x %}{{ loop.index }}{% endfor %}";
  Write("many.vt", manyLoops);
  std::string twelveLoops;
  for (int i = 0; i < 12; ++i) twelveLoops += "{% for j in y %}{{ loop.index }}{% endfor %}";
  unwritten(Write("edge.vt", "{# import \"many.vt\" as N #}<N />" + twelveLoops), 990);
  unwritten(Write("over.vt", "{# import \"many.vt\" as N #}{# import \"loops.vt\" as L #}<N /><L a={{ 1 }} />" +
                                 twelveLoops),
            -1);
}

// Making a dropped function again can fail (only when memory runs out, in
// practice; here the kept source is made unparsable): the failure is kept and
// raised for every module that includes the component, as a generation error
// is, and no module gets a function made from a source already taken.
TEST_F(TCompilerTest, AFailureToMakeADroppedFunctionAgainIsKept) {
  const std::string card = Write("card.vt", "{# def a #}<p>{{ a }}</p>");
  const std::string one = Write("one.vt", "{# import \"card.vt\" as Card #}<Card a={{ 1 }} />");
  const std::string two = Write("two.vt", "{# import \"card.vt\" as Card #}<Card a={{ 2 }} />");
  TCompiler compiler({Root()});
  ModuleOrError(compiler, card);
  TComponent* kept = compiler.FindCached(card);
  ASSERT_NE(nullptr, kept);
  ASSERT_EQ(nullptr, kept->Func);
  kept->Doc->Source = "{% if a %}";
  const std::string error = card + ":1:1: Unclosed block: expected `{% endif %}` before the end of the file";
  EXPECT_EQ(error, ModuleOrError(compiler, one));
  EXPECT_EQ(error, ModuleOrError(compiler, two));
  EXPECT_TRUE(kept->FuncError);
}

// A function of several megabytes is kept in pieces cut between top-level
// nodes; placed into a module it is the same as one generated afresh.
TEST_F(TCompilerTest, LargeReusedFunctionsMatchFreshOnes) {
  std::string big = "{# def items #}";
  for (int i = 0; i < 20000; ++i) {
    big += "<p>" + std::to_string(i) + "</p>{% for x in items %}{{ loop.index }}{{ x }}{% endfor %}\n";
  }
  const std::string bigPath = Write("big.vt", big);
  const std::string page = Write("page.vt", "{# import \"big.vt\" as Big #}{% for a in b %}{{ loop.index }}{% endfor %}<Big />");
  TCompiler reused({Root()});
  TCompiler fresh({Root()});
  GenerateAfresh(fresh);
  for (const std::string& root : {bigPath, page}) EXPECT_EQ(ModuleOrError(fresh, root), ModuleOrError(reused, root));
  const TComponent* kept = reused.FindCached(bigPath);
  ASSERT_NE(nullptr, kept);
  ASSERT_NE(nullptr, kept->Func);
  EXPECT_LT(2u, kept->Func->Pieces.size());
  EXPECT_EQ(20000, kept->Func->IdCount);
}

TEST(TFuncText, PlacesIdsAfterTheBase) {
  TFuncText func;
  func.Pieces.push_back({"_b = [] _a", {{2, 1}, {10, 2}}});
  func.Pieces.push_back({" = _b.append", {{12, 1}}});
  func.Pieces.push_back({"\n", {}});
  func.IdCount = 2;
  std::string out = "x";
  func.AppendTo(out, 0);
  EXPECT_EQ("x_b1 = [] _a2 = _b.append1\n", out);
  out.clear();
  func.AppendTo(out, 98);
  EXPECT_EQ("_b99 = [] _a100 = _b.append99\n", out);
}

// Visited piece by piece, the text is the same as joined, and a function's
// stretches are passed from where the function keeps them.
TEST(TModuleText, VisitsTheJoinedTextInPieces) {
  TFuncText func;
  func.Pieces.push_back({std::string(40, 'f') + "=" + std::string(3, 'g'), {{40, 1}, {41, 2}}});
  func.IdCount = 2;
  TModuleText module;
  module.AddText("head ");
  module.AddText("more\n");
  module.AddFunc(func, 7);
  module.AddText("\ntail");
  const std::string joined = module.Join();
  EXPECT_EQ("head more\n" + std::string(40, 'f') + "8=9ggg\ntail", joined);
  std::string rejoined;
  bool keptStretchSeen = false;
  module.Visit([&](std::string_view piece) {
    rejoined += piece;
    keptStretchSeen = keptStretchSeen || piece.data() == func.Pieces[0].Text.data();
  });
  EXPECT_EQ(joined, rejoined);
  EXPECT_TRUE(keptStretchSeen);
}

}  // namespace
}  // namespace vantle
