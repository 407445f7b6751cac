#pragma once
// A fresh directory per test under the system's temporary directory, with
// helpers to lay out (also hostile) trees in it and to look at what is
// there. Nothing here touches the real home directory.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "storage/fs/identity.hpp"

namespace tolo::test {

// Helpers on absolute paths, for fixtures that lay out their own trees.
// Writing creates missing parent directories first and then sets `mode`.
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);  // a final link is not followed
mode_t mode_of(const std::string& path);    // permission bits, link not followed; 0 when absent

class Scratch {
 public:
  Scratch();
  // Removes the tree, also beneath directories a test left read-only.
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  // `relative` beneath the scratch root; the root itself for "".
  std::string at(std::string_view relative) const;

  // Each creates missing parent directories first.
  void write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  void mkdir(std::string_view relative, mode_t mode = 0755) const;  // `mode` is set on the last component
  void symlink(std::string_view link_target, std::string_view relative) const;
  void fifo(std::string_view relative) const;

  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;  // a final link is not followed
  mode_t mode(std::string_view relative) const;  // permission bits, link not followed
  Identity identity(std::string_view relative = "") const;

 private:
  std::string path_;
};

}  // namespace tolo::test
