/*
 * Makes a uniquely named temporary directory, lays out and inspects entries in it, and deletes the
 * tree on destruction. Helpers take paths relative to the root and join them through at(), which
 * neither normalizes nor checks them, so ".." would lead outside.
 */
#include "home/support/scratch.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolo::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolo-home-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Resolves links in the temporary path itself, so path_ matches what code that canonicalizes its
  // target reports.
  path_ = fs::canonical(tmpl).string();
}

ScratchDir::~ScratchDir() {
  // Read-only directories left by a test must not stop the cleanup.
  std::error_code ec;
  // Each directory gains owner access before the increment descends into it. Links are skipped
  // because changing permissions would follow them to targets outside the tree.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ScratchDir::at(std::string_view rel) const { return path_ + "/" + std::string(rel); }

void ScratchDir::write(std::string_view rel, std::string_view content, mode_t mode) const {
  fs::path p = at(rel);
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so content is flushed before a mode
  // such as 0444 is applied.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

void ScratchDir::mkdir(std::string_view rel, mode_t mode) const {
  fs::create_directories(at(rel));
  ::chmod(at(rel).c_str(), mode);
}

void ScratchDir::symlink(std::string_view rel, std::string_view target) const {
  fs::path p = at(rel);
  fs::create_directories(p.parent_path());
  fs::create_symlink(std::string(target), p);
}

void ScratchDir::fifo(std::string_view rel) const {
  fs::path p = at(rel);
  fs::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

std::string ScratchDir::read(std::string_view rel) const {
  std::ifstream in(at(rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ScratchDir::exists(std::string_view rel) const {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(at(rel).c_str(), &st) == 0;
}

}  // namespace tolo::testing
