#include "driver/driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "compiler/compiler.h"
#include "util/errors.h"

#ifndef VANTLE_VERSION_TEXT
#define VANTLE_VERSION_TEXT ""
#endif

namespace vantle {

namespace {

// Writes the pieces and a line feed as one line in a single operation, so
// an unbuffered stream flushes it once. Short of memory for joining them (a
// failure may be that the run is out of memory), the pieces go one by one.
void PrintLine(std::ostream& stream, std::initializer_list<std::string_view> pieces) {
  size_t size = 1;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string line;
  try {
    line.reserve(size);
  } catch (const std::bad_alloc&) {
    for (const std::string_view piece : pieces) stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    stream.put('\n');
    return;
  }
  for (const std::string_view piece : pieces) line += piece;
  line += '\n';
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WithTrailingSlash(std::string path) {
  if (!EndsWith(path, "/")) path += '/';
  return path;
}

// The last "/"-separated segment of `path`.
std::string_view FileNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A folder waiting to be listed, `Depth` levels below the scan's root.
struct TPendingFolder {
  std::string Path;  // with one trailing "/"
  size_t Depth;
  TFileId Id;
};

// One entry of a folder: its name, its type as the listing gives it
// (DT_UNKNOWN where the file system does not tell) and its inode number.
struct TFolderEntry {
  std::string Name;
  unsigned char Type;
  std::uint64_t Ino;
};

// Every entry of `dir` except "." and ".."; none when it cannot be listed
// (it is gone, or not readable). Short of memory or file descriptors, the
// run fails (std::bad_alloc, ERunFailure): every other folder would fail
// alike, and templates never seen must not be reported as none.
// The folder is closed before its entries are examined, so a deep descent
// holds one descriptor at a time.
std::vector<TFolderEntry> ListFolder(const std::string& dir) {
  std::vector<TFolderEntry> entries;
  const std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (handle == nullptr) {
    if (errno == ENOMEM) throw std::bad_alloc();
    if (errno == EMFILE || errno == ENFILE)
      throw ERunFailure("cannot list " + dir + ": " + std::strerror(errno));
    return entries;
  }
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type, entry->d_ino});
  }
  return entries;
}

[[noreturn]] void ThrowCreateError(const std::string& path, const std::string& reason) {
  throw EFileError("EFCreateError", "Unable to create file \"" + path + "\": " + reason);
}

// The template an output link leads to, or would create: writing there
// would destroy a source, or make the module a template of the next run.
// Empty when the link leads anywhere else (a folder named ".vt" included,
// which fails as a folder).
std::string LinkedTemplate(const std::string& path) {
  std::string target = RealPath(path);
  if (!target.empty()) {
    if (IsFolder(target)) return {};
  } else if (errno == ENOENT) {
    target = PlaceToCreate(path);
  }
  return EndsWith(target, ".vt") ? target : std::string();
}

// Creates or truncates `path` for writing; -1 with errno set on failure.
// O_NONBLOCK: an output path that is a FIFO without a reader fails at once
// (ENXIO) instead of waiting for one; regular files ignore the flag.
// Outputs are written through links, but never into a template.
int OpenOutput(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK;
  const int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW, 0666);
  if (fd >= 0 || errno != ELOOP) return fd;
  // The name itself is a link: look where it leads before truncating.
  if (const std::string target = LinkedTemplate(path); !target.empty()) {
    ThrowCreateError(path, "Refusing to write through a link to the template " + target);
  }
  return ::open(path.c_str(), kFlags, 0666);
}

// Opens `path` for writing as WriteText does, hands the descriptor to
// `write` (which returns whether every byte was taken) and closes it.
void WriteFile(const std::string& path, const std::function<bool(int)>& write) {
  TFd file(OpenOutput(path));
  if (file.Fd < 0) ThrowCreateError(path, std::strerror(errno));
  const bool complete = write(file.Fd);
  // A module cut short might still load with functions missing: none is left.
  if (!complete) static_cast<void>(::ftruncate(file.Fd, 0));
  if (!file.Close() || !complete) throw EFileError("EWriteError", "Stream write error");
}

// The state one run reuses from file to file: the module being written and
// the writer that sends it out.
struct TWriteState {
  TModuleText Module;
  TGatherWriter Writer;
  TLinkedOutputs Linked;  // outputs that are templates under another name
};

// Prints the failure being handled (call it inside a catch block) as the
// error line of `source`. Takes no memory beyond what PrintLine may do without.
void ReportFailure(std::ostream& err, const std::string& source) {
  try {
    throw;
  } catch (const ECompileError& e) {
    // The line of e.Format(), from its pieces: numbers this short fit in a
    // string's own room, so only PrintLine may need memory.
    PrintLine(err, {e.FileName, ":", std::to_string(e.Line), ":", std::to_string(e.Col), ": ", e.Message});
  } catch (const EFileError& e) {
    PrintLine(err, {source, ": ", e.Kind, ": ", e.Message});
  } catch (const std::bad_alloc&) {
    PrintLine(err, {source, ": EOutOfMemory: Out of memory"});
  } catch (const std::exception& e) {
    PrintLine(err, {source, ": EError: ", e.what()});
  }
}

// Compiles one source into its output path; reports a failure on `err`.
// Returns whether the module was written.
bool CompileFile(TCompiler& compiler, TOutputClaims& claims, TWriteState& state, const std::string& source,
                 int folderIndex, std::ostream& err) {
  try {
    const std::string output = OutputPath(source);
    // The claim comes before compiling, so a file that fails still holds its
    // output name against later files.
    if (const std::string* earlier = claims.Claim(output, source)) {
      throw ECompileError(source, 1, 1,
                          "Output " + std::string(FileNameOf(output)) +
                              " would overwrite the one compiled from " + *earlier);
    }
    TComponent* component = compiler.Load(source, folderIndex);
    // The whole module is made before the output is opened: a failure to
    // compile leaves the output untouched.
    compiler.BuildModule(*component, state.Module);
    if (const std::string* linked = state.Linked.TemplateOf(output))
      ThrowCreateError(output, "Refusing to write through a link to the template " + *linked);
    WriteFile(output, [&](int fd) {
      compiler.NoteWritten(output, fd);
      // Kept functions are written from where they are kept: the module is
      // never copied whole.
      state.Writer.Start(fd);
      state.Module.Visit([&](std::string_view piece) { state.Writer.Add(piece); });
      return state.Writer.Flush();
    });
    compiler.FinishModule(*component, state.Module);
    return true;
  } catch (const std::exception&) {
    ReportFailure(err, source);
  }
  return false;
}

int NotAFolder(std::ostream& err, std::string_view arg) {
  PrintLine(err, {"vantle: not a folder: ", arg});
  return ExitUsage;
}

int CannotResolve(std::ostream& err, std::string_view arg, std::string_view reason) {
  PrintLine(err, {"vantle: cannot resolve ", arg, ": ", reason});
  return ExitUsage;
}

}  // namespace

std::string VersionLine(std::string_view versionText) {
  return "vantle " + std::string(versionText.empty() ? "unknown" : versionText) +
         " (module format " + std::to_string(kModuleFormat) + ")";
}

int Usage(std::ostream& err, std::string_view message) {
  if (!message.empty()) PrintLine(err, {"vantle: ", message});
  PrintLine(err, {"usage: vantle FOLDER [FOLDER ...]\n"
                  "       vantle --version\n"
                  "  Compiles every .vt file under the folders to a sibling .py file."});
  return ExitUsage;
}

std::optional<int> CheckArguments(const TStringArray& args, TStringArray& folders,
                                  std::ostream& out, std::ostream& err) {
  if (args.empty()) return Usage(err);
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return Usage(err);
    if (arg == "--version") {
      PrintLine(out, {VersionLine(VANTLE_VERSION_TEXT)});
      return ExitOk;
    }
    if (StartsWith(arg, "-")) return Usage(err, "unknown option " + arg);
    if (!IsFolder(arg)) return NotAFolder(err, arg);
    std::string folder;
    try {
      folder = WithTrailingSlash(AbsolutePath(arg));
    } catch (const std::system_error& error) {
      return CannotResolve(err, arg, error.what());
    }
    // ".." is taken textually, so after a link (`link/..`) it names another
    // folder than the system does; the folder scanned must exist too.
    errno = 0;
    if (!IsFolder(folder)) {
      // A folder deeper than the longest path the system takes is a folder
      // all the same, but one the run cannot name.
      if (errno == ENAMETOOLONG) return CannotResolve(err, arg, std::strerror(errno));
      return NotAFolder(err, arg);
    }
    folders.push_back(std::move(folder));
  }
  return std::nullopt;
}

void CollectVt(const std::string& dir, TStringArray& list, TLinkedOutputs* linked) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  // Depth-first with an explicit stack. `descent` holds the folders from the
  // root down to the one being listed: a folder met again on that path was
  // reached through a link back up, and descending into it would never end.
  std::vector<TPendingFolder> pending;
  pending.push_back({WithTrailingSlash(dir), 0, FileIdOf(info)});
  std::vector<TFileId> descent;
  std::unordered_set<TFileId, TFileIdHash> onDescent;
  const auto noteTemplate = [&](TFileId id) {
    if (linked != nullptr) linked->AddTemplate(id);
  };
  const auto noteModule = [&](std::string_view name, TFileId id) {
    if (linked != nullptr && EndsWith(name, ".py")) linked->AddModule(id);
  };
  while (!pending.empty()) {
    TPendingFolder folder = std::move(pending.back());
    pending.pop_back();
    while (descent.size() > folder.Depth) {
      onDescent.erase(descent.back());
      descent.pop_back();
    }
    if (!onDescent.insert(folder.Id).second) continue;
    descent.push_back(folder.Id);
    // A folder that can be listed but not searched names files that cannot
    // be reached: its templates are skipped. One entry looked at proves the
    // folder searchable; after that a regular template needs no stat. A
    // plain file of a folder is on the folder's device.
    bool searchable = false;
    for (const TFolderEntry& entry : ListFolder(folder.Path)) {
      const bool isVt = EndsWith(entry.Name, ".vt");
      // A regular file that is no template (the modules beside them, say)
      // needs no stat either.
      if (entry.Type == DT_REG && !isVt) {
        noteModule(entry.Name, {folder.Id.Dev, entry.Ino});
        continue;
      }
      std::string path = folder.Path + entry.Name;
      if (entry.Type == DT_REG && searchable && path.size() < PATH_MAX) {
        noteTemplate({folder.Id.Dev, entry.Ino});
        list.push_back(std::move(path));
        continue;
      }
      if (::stat(path.c_str(), &info) != 0) continue;
      searchable = true;
      if (S_ISDIR(info.st_mode)) {
        pending.push_back({path + '/', folder.Depth + 1, FileIdOf(info)});
      } else if (isVt) {
        noteTemplate(FileIdOf(info));
        list.push_back(std::move(path));
      } else if (S_ISREG(info.st_mode)) {
        // A module the listing could not type, or a link: the file it leads
        // to may be a template under another name.
        noteModule(entry.Name, FileIdOf(info));
      }
    }
  }
}

void TLinkedOutputs::Settle(const std::vector<TStringArray>& templates) {
  const bool shared = std::any_of(ModuleIds.begin(), ModuleIds.end(),
                                  [&](const TFileId& id) { return TemplateIds.contains(id); });
  TemplateIds = {};
  ModuleIds = {};
  if (!shared) return;
  // Rare: the templates are looked up with the file system, whose word
  // counts rather than the listing's.
  struct stat info {};
  for (const TStringArray& list : templates) {
    for (const std::string& path : list) {
      if (::stat(path.c_str(), &info) == 0) Templates.try_emplace(FileIdOf(info), path);
    }
  }
}

const std::string* TLinkedOutputs::TemplateOf(const std::string& output) const {
  if (Templates.empty()) return nullptr;
  struct stat info {};
  if (::stat(output.c_str(), &info) != 0) return nullptr;
  const auto found = Templates.find(FileIdOf(info));
  return found == Templates.end() ? nullptr : &found->second;
}

void SortVtPaths(TStringArray& paths) {
  // Each path is folded once; comparisons are then plain byte compares
  // (std::string orders bytes unsigned, a shorter prefix first), with the
  // path itself breaking ties.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& path : paths) keyed.emplace_back(FoldCase(path), std::move(path));
  std::sort(keyed.begin(), keyed.end());
  for (size_t i = 0; i < keyed.size(); ++i) paths[i] = std::move(keyed[i].second);
}

void WriteText(const std::string& path, std::string_view text) {
  WriteFile(path, [&](int fd) {
    TGatherWriter writer;
    writer.Start(fd);
    writer.Add(text);
    return writer.Flush();
  });
}

const std::string* TOutputClaims::Claim(const std::string& output, const std::string& source) {
  const auto [earlier, added] = SourceByFolded.TryAdd(FoldCase(output), source);
  return added ? nullptr : earlier;
}

int CompileFolders(const TStringArray& folders, std::ostream& err, bool processEndsAfter) {
  int written = 0;
  int failed = 0;
  // The compiler and the claims live for the whole run: components loaded
  // for one file serve every later one, and collisions span folders.
  struct TRun {
    explicit TRun(const TStringArray& folders) : Compiler(folders) {}
    TCompiler Compiler;
    TOutputClaims Claims;
    TWriteState Write;
  };
  auto run = std::make_unique<TRun>(folders);
  // Every folder is listed before any file is written: an output may be a
  // template of a later folder under another name.
  std::vector<TStringArray> files(folders.size());
  for (size_t folder = 0; folder < folders.size(); ++folder) {
    CollectVt(folders[folder], files[folder], &run->Write.Linked);
    SortVtPaths(files[folder]);
  }
  run->Write.Linked.Settle(files);
  for (size_t folder = 0; folder < folders.size(); ++folder) {
    for (const std::string& source : files[folder]) {
      if (CompileFile(run->Compiler, run->Claims, run->Write, source, static_cast<int>(folder), err)) {
        ++written;
      } else {
        ++failed;
      }
    }
  }
  // Every output is written and closed. When the process ends next, freeing
  // thousands of components piece by piece would only cost time: the system
  // takes the memory back at once. The sanitizers' leak check still sees
  // everything freed.
  if (processEndsAfter && !kAddressSanitized) static_cast<void>(run.release());
  run.reset();
  PrintLine(err, {"vantle: ", std::to_string(written), " file(s) written, ", std::to_string(failed), " failed"});
  return failed > 0 ? ExitFailed : ExitOk;
}

int RunVantle(const TStringArray& args, std::ostream& out, std::ostream& err, bool processEndsAfter) {
  try {
    TStringArray folders;
    if (const std::optional<int> status = CheckArguments(args, folders, out, err)) {
      // The version line is all that goes to `out`: when it cannot be written
      // (standard output closed or full), the run has not done its job.
      if (!out.flush() && *status == ExitOk) {
        PrintLine(err, {"vantle: cannot write to standard output"});
        return ExitFailed;
      }
      return *status;
    }
    return CompileFolders(folders, err, processEndsAfter);
  } catch (const std::bad_alloc&) {
    // Out of memory outside any one file (the files' own failures are
    // reported and counted where they happen): no summary can be trusted.
    PrintLine(err, {"vantle: out of memory"});
    return ExitFailed;
  } catch (const ERunFailure& failure) {
    PrintLine(err, {"vantle: ", failure.what()});
    return ExitFailed;
  }
}

namespace {

// The stack a run needs: the deepest nesting the compile limits allow takes
// about 1 MiB; this is the usual default limit. Address space only; pages
// are taken as used.
constexpr size_t kRunStackSize = size_t{8} << 20;

const std::function<void()>* StackBody = nullptr;

void RunStackBody() { (*StackBody)(); }

// Whether the process's own stack may grow to kRunStackSize bytes: its
// size is the user's limit (ulimit -s).
bool StackIsLargeEnough() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         limit.rlim_cur >= kRunStackSize;
}

// Calls `body` (which must not throw), on a stack of kRunStackSize bytes of
// its own when the process's stack is limited to less, which deep nesting
// would overflow. Where no such stack can be had (address space limited),
// `body` runs in place. Not under AddressSanitizer, which follows a single
// stack.
void CallOnOwnStack(const std::function<void()>& body) {
  if (kAddressSanitized || StackIsLargeEnough()) return body();
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* const stack = ::mmap(nullptr, kRunStackSize, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return body();
  // A guard page at the low end: an overflow still faults rather than
  // writing over whatever lies below.
  ::mprotect(stack, page, PROT_NONE);
  ucontext_t caller{};
  ucontext_t callee{};
  if (::getcontext(&callee) != 0) {
    ::munmap(stack, kRunStackSize);
    return body();
  }
  callee.uc_stack.ss_sp = stack;
  callee.uc_stack.ss_size = kRunStackSize;
  callee.uc_link = &caller;
  StackBody = &body;
  ::makecontext(&callee, RunStackBody, 0);
  ::swapcontext(&caller, &callee);
  StackBody = nullptr;
  ::munmap(stack, kRunStackSize);
}

}  // namespace

int RunVantle(int argc, char** argv) {
  // An output growing past the file-size limit would otherwise end the
  // process mid-write; ignored, the write fails (EFBIG) and only that file
  // is reported.
  std::signal(SIGXFSZ, SIG_IGN);
  // Likewise an output that is a FIFO whose reader has gone, or a standard
  // error piped to a reader that has gone (`vantle src | head -1`): the
  // write fails (EPIPE) and the run goes on with the next file.
  std::signal(SIGPIPE, SIG_IGN);
  const TStringArray args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  int status = ExitFailed;
  // Every failure is caught inside: nothing unwinds past the stack's end.
  CallOnOwnStack([&] { status = RunVantle(args, std::cout, std::cerr, true); });
  return status;
}

}  // namespace vantle
