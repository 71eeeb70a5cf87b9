// Test-only runs of the programs through the shell, on files in a scratch
// folder of the test process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace vosk_test
