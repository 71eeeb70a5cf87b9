// Test-only runs of the programs through the shell, on files in a scratch
// folder of the test process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vosk_test {

// The command's exit code, or -1 when it did not exit normally.
inline int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder of its own below the temporary folder, removed with its contents
// at the end of the scope.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix)
      : m_dir(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
    std::filesystem::create_directories(m_dir);
  }
  ~ScratchDir() { std::filesystem::remove_all(m_dir); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

 private:
  std::filesystem::path m_dir;
};

// How a run ended: an exit code, or the signal that ended it.
struct RunEnd {
  bool signaled;
  int code;
};
inline bool operator==(const RunEnd& a, const RunEnd& b) { return a.signaled == b.signaled && a.code == b.code; }
inline std::ostream& operator<<(std::ostream& os, const RunEnd& e) {
  return os << (e.signaled ? "killed by signal " : "exit ") << e.code;
}
inline RunEnd EndOf(int status) {
  return WIFSIGNALED(status) ? RunEnd{true, WTERMSIG(status)}
                             : RunEnd{false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The environment (NAME=value) that preloads the program hooks, the library
// at `library`, with their `settings` (VOSK_HOOK_...=value); the sanitizers'
// runtime is told to let a plain library be loaded ahead of it.
inline std::vector<std::string> HooksEnvironment(const char* library, std::vector<std::string> settings) {
  settings.push_back(std::string("LD_PRELOAD=") + library);
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0");
  return settings;
}

}  // namespace vosk_test
