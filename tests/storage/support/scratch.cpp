/*
 * Gives a test its own temporary directory and lets it build and inspect files there by relative
 * path. The constructor creates the root, at() joins names to it for the other helpers, and the
 * destructor removes the tree. The umask guard is separate and restores the process-wide mask it
 * replaced.
 */
#include "storage/support/scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolo::test {

namespace fs = std::filesystem;

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the X characters in place, so the pattern must be a mutable string.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolo-storage-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // Tests compare this path with resolved ones, so links in TMPDIR are resolved here.
  path_ = fs::canonical(pattern).string();
}

Scratch::~Scratch() {
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string Scratch::at(std::string_view relative) const {
  return relative.empty() ? path_ : path_ + "/" + std::string(relative);
}

static void make_parent(const std::string& path) { fs::create_directories(fs::path(path).parent_path()); }

void Scratch::write(std::string_view relative, std::string_view content, mode_t mode) const {
  const std::string p = at(relative);
  make_parent(p);
  // The temporary stream closes at the semicolon, so the content is written out before chmod.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void Scratch::mkdir(std::string_view relative) const { fs::create_directories(at(relative)); }

void Scratch::symlink(std::string_view target, std::string_view relative) const {
  const std::string p = at(relative);
  make_parent(p);
  ASSERT_EQ(::symlink(std::string(target).c_str(), p.c_str()), 0) << p;
}

void Scratch::fifo(std::string_view relative) const {
  const std::string p = at(relative);
  make_parent(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

std::string Scratch::read(std::string_view relative) const {
  std::ifstream in(at(relative), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool Scratch::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat(at(relative).c_str(), &st) == 0;
}

mode_t Scratch::mode(std::string_view relative) const {
  struct stat st {};
  // A missing entry reads as 0, the same as an entry with no permission bits.
  if (::lstat(at(relative).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

UmaskScope::UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
UmaskScope::~UmaskScope() { ::umask(saved_); }

}  // namespace tolo::test
