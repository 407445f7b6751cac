#pragma once
// A fresh directory per test under the system's temporary directory, and
// small helpers to lay out files in it. Nothing here touches the real home.

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace tolo::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view rel) const;

  // Writes `content` at `rel`, creating parent directories, then sets `mode`.
  void write(std::string_view rel, std::string_view content, mode_t mode = 0644) const;
  void mkdir(std::string_view rel, mode_t mode = 0755) const;
  void symlink(std::string_view rel, std::string_view target) const;
  void fifo(std::string_view rel) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace tolo::testing
