// The command-line driver: arguments, usage and version, the folder scan and
// file order, output paths and their collisions, the per-file failure
// handler, the summary line and the exit status. Only this module prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/util.h"

namespace vantle {

// Exit statuses of the program.
inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;  // at least one file failed
inline constexpr int ExitUsage = 2;   // usage, unknown option, not a folder

// "vantle " + versionText + " (module format 5)"; an empty text reads "unknown".
std::string VersionLine(std::string_view versionText);

// Writes "vantle: " + message (when not empty) and the three usage lines to
// `err`; returns ExitUsage for the caller to end with.
int Usage(std::ostream& err, std::string_view message = {});

// Examines `args` (without the program name) left to right; the first one
// that ends the run decides. Returns that exit status, or nothing when every
// argument named a folder; `folders` then holds them made absolute, each with
// exactly one trailing "/".
std::optional<int> CheckArguments(const TStringArray& args, TStringArray& folders,
                                  std::ostream& out, std::ostream& err);

// Outputs that are the same file as a template of the run under another
// name (a hard link): writing the module would overwrite that template. The
// folder listings give the identities of the templates and of the modules
// beside them at no cost; only a run where a module shares one with a
// template looks further, with the file system.
class TLinkedOutputs {
 public:
  void AddTemplate(TFileId id) { TemplateIds.insert(id); }
  void AddModule(TFileId id) { ModuleIds.push_back(id); }
  // Once every folder of the run is listed into `templates`.
  void Settle(const std::vector<TStringArray>& templates);
  // The template that `output` is the same file as, or null.
  const std::string* TemplateOf(const std::string& output) const;

 private:
  std::unordered_set<TFileId, TFileIdHash> TemplateIds;
  std::vector<TFileId> ModuleIds;
  // Filled only when a module shares an identity with a template: every
  // template of the run by its identity.
  std::unordered_map<TFileId, std::string, TFileIdHash> Templates;
};

// A failure of the whole run rather than of one file; the driver prints
// "vantle: " + what() and ends with ExitFailed.
class ERunFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the path of every ".vt" entry under `dir`, recursively, following
// links. Entries whose status cannot be read and folders that cannot be
// listed are skipped silently, as is a folder already on the current descent
// path (a link cycle). With `linked`, the identities of the templates and of
// the modules (".py" files) among them are noted there. A folder that cannot
// be listed for want of memory or file descriptors throws std::bad_alloc or
// ERunFailure ("cannot list DIR: reason").
void CollectVt(const std::string& dir, TStringArray& list, TLinkedOutputs* linked = nullptr);

// Sorts paths by their case-folded bytes; paths equal under folding are
// ordered by their raw bytes, so the order is total.
void SortVtPaths(TStringArray& paths);

// Writes `text` as the whole file at `path`, creating or truncating it with
// mode 0666 before the umask. Throws EFileError "EFCreateError" when the file
// cannot be opened, "EWriteError" when any byte cannot be written.
void WriteText(const std::string& path, std::string_view text);

// Every output path claimed in the run, keyed by its case-folded bytes, with
// the source that claimed it.
class TOutputClaims {
 public:
  // The source of an earlier claim equal to `output` under case folding, or
  // nullptr; in the latter case `output` is now claimed by `source`.
  const std::string* Claim(const std::string& output, const std::string& source);

 private:
  TStringMap<std::string> SourceByFolded;
};

// Compiles every ".vt" file under `folders` (absolute, one trailing "/"),
// reporting each failure and then the summary on `err`; returns the exit status.
// With `processEndsAfter` the run's memory is left for the system to take
// back when the process ends (except under AddressSanitizer).
int CompileFolders(const TStringArray& folders, std::ostream& err, bool processEndsAfter = false);

// The whole program on `args` (without the program name); returns the exit status.
int RunVantle(const TStringArray& args, std::ostream& out, std::ostream& err, bool processEndsAfter = false);
// The program's entry: argv[1..argc-1] on std::cout and std::cerr.
int RunVantle(int argc, char** argv);

}  // namespace vantle
