/*
 * Lays out and inspects files for tests, either at absolute paths or beneath a temporary directory
 * that lives as long as its Scratch object. The Scratch methods turn a relative name into a full
 * path with at() and then use the free functions or the system call directly. Failed mode changes
 * and node creations are reported as non-fatal test failures.
 */
#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolo::test {

namespace fs = std::filesystem;

namespace {
void make_parent(const std::string& path) { fs::create_directories(fs::path(path).parent_path()); }
}  // namespace

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  make_parent(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  // Set after the content is written, so a read-only mode such as 0444 does not block the write,
  // and chmod ignores the umask.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool path_exists(const std::string& path) {
  // lstat makes a dangling link count as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

Scratch::Scratch() {
  // mkdtemp replaces the six X's in place, so `pattern` holds the real name afterwards.
  std::string pattern = (fs::temp_directory_path() / "tolo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolves links in the temporary directory's own path, so that path_ compares equal to other
  // resolved paths.
  path_ = fs::canonical(pattern).string();
}

Scratch::~Scratch() {
  std::error_code ec;
  // A directory is visited before the iterator descends into it, so the owner's rights are
  // restored in time to list and empty it. Links are skipped because changing permissions would
  // follow them out of the tree.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string Scratch::at(std::string_view relative) const {
  return relative.empty() ? path_ : path_ + "/" + std::string(relative);
}

void Scratch::write(std::string_view relative, std::string_view content, mode_t mode) const {
  write_file(at(relative), content, mode);
}

void Scratch::mkdir(std::string_view relative, mode_t mode) const {
  const std::string p = at(relative);
  fs::create_directories(p);
  // Parents created on the way keep their default mode.
  EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void Scratch::symlink(std::string_view link_target, std::string_view relative) const {
  const std::string p = at(relative);
  make_parent(p);
  // The target is stored as given, so it may be relative, dangling or point outside the scratch
  // root.
  EXPECT_EQ(::symlink(std::string(link_target).c_str(), p.c_str()), 0) << p;
}

void Scratch::fifo(std::string_view relative) const {
  const std::string p = at(relative);
  make_parent(p);
  EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

std::string Scratch::read(std::string_view relative) const { return read_file(at(relative)); }
bool Scratch::exists(std::string_view relative) const { return path_exists(at(relative)); }
mode_t Scratch::mode(std::string_view relative) const { return mode_of(at(relative)); }

Identity Scratch::identity(std::string_view relative) const {
  struct stat st {};
  // lstat identifies a link itself and not its target.
  EXPECT_EQ(::lstat(at(relative).c_str(), &st), 0) << at(relative);
  return identity_of(st);
}

}  // namespace tolo::test
