// The least file-system work any compiler of a template tree must do: list
// the folders recursively, read every ".vt" whole, and create or truncate its
// sibling ".py" and write the module into it. The module bytes are the ones
// already beside each template (written by a previous vantle run); they are
// loaded before the clock starts, so only the floor's own work is timed.
//
//   io_floor FOLDER...   prints "elapsed_ns <n> files <n> bytes_read <n>"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

bool EndsWithVt(const std::string& name) {
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".vt") == 0;
}

void Collect(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Collect(path, out);
    } else if (EndsWithVt(name)) {
      out.push_back(path);
    }
  }
  closedir(d);
}

std::string OutputPath(const std::string& source) {
  const size_t slash = source.rfind('/');
  std::string name = source.substr(slash + 1, source.size() - slash - 4);
  for (char& c : name)
    if (c == '.') c = '_';
  return source.substr(0, slash + 1) + name + ".py";
}

bool ReadWhole(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  fstat(fd, &st);
  text.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Untimed: the module bytes to write.
  std::unordered_map<std::string, std::string> modules;
  {
    std::vector<std::string> sources;
    for (int i = 1; i < argc; ++i) Collect(argv[i], sources);
    for (const std::string& s : sources) ReadWhole(OutputPath(s), modules[OutputPath(s)]);
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) Collect(argv[i], sources);
  size_t bytesRead = 0;
  std::string text;
  for (const std::string& s : sources) {
    ReadWhole(s, text);
    bytesRead += text.size();
    const std::string out = OutputPath(s);
    const std::string& module = modules[out];
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (write(fd, module.data(), module.size()) != static_cast<ssize_t>(module.size())) std::perror(out.c_str());
    close(fd);
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  std::printf("elapsed_ns %lld files %zu bytes_read %zu\n", static_cast<long long>(ns.count()), sources.size(),
              bytesRead);
  return 0;
}
