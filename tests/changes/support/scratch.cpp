/*
 * Gives a test a temporary directory of its own and creates files, links, FIFOs and backup slots
 * at paths relative to it. The constructor makes the directory, at() resolves every relative path
 * against it, and the destructor removes the tree.
 */
#include "changes/support/scratch.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolo::changes_test {

namespace fs = std::filesystem;

Scratch::Scratch() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolo-changes-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  // Resolves links in the temporary path, so that paths built from it match those a program
  // reports after resolving them.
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
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // The stream creates files subject to the umask and keeps the mode of an existing file, so the
  // mode is set explicitly.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void Scratch::mkdir(std::string_view relative) const { fs::create_directories(at(relative)); }

void Scratch::symlink(std::string_view link_target, std::string_view relative) const {
  const std::string p = at(relative);
  make_parent(p);
  ASSERT_EQ(::symlink(std::string(link_target).c_str(), p.c_str()), 0) << p;
}

void Scratch::fifo(std::string_view relative) const {
  const std::string p = at(relative);
  make_parent(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

bool Scratch::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat(at(relative).c_str(), &st) == 0;
}

void Scratch::completed_slot(std::string_view target, std::string_view ref, std::string_view agents) const {
  const std::string slot = fmt::format("{}/.tolo-setup-system/backups/{}", target, ref);
  write(slot + "/payload/AGENTS.md", agents);
  write(slot + "/slot.json",
        fmt::format(R"({{"backup_ref":"{}","operation":"install","operation_id":"op-1","previous_written_paths":[],)"
                    R"("schema_version":1,"setup_definition_digest":null,"setup_id":null,)"
                    R"("target_identity_digest":"sha256:{}"}})",
                    ref, std::string(64, '3')));
}

}  // namespace tolo::changes_test
