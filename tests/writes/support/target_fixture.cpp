/*
 * Builds a throwaway directory tree for one test and a provider state to put in it. The
 * constructor fixes the root path, each helper resolves its relative path against that root
 * through `at`, and the destructor deletes the tree. Layout steps throw when the filesystem
 * refuses them, while the inspection helpers answer with an empty or zero value. `managed_state`
 * only fills a struct; nothing reaches the disk until `write_state_file` is given it.
 */
#include "writes/support/target_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "home/provider_state/state_file.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::writes_test {

namespace fs = std::filesystem;

ScratchTarget::ScratchTarget() {
  // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
  // and holds the real name afterwards.
  std::string pattern = (fs::temp_directory_path() / "tolo-writes-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolving links in the temp path makes `path()` the canonical form, so a test can pass it as
  // the `canonical_target` of a state.
  path_ = fs::canonical(pattern).string();
}

ScratchTarget::~ScratchTarget() {
  std::error_code ec;
  // Owner access is added to each directory before the iterator steps into it, so trees that a
  // test made unreadable can still be walked and removed. Links are skipped because changing
  // permissions follows them and could alter something outside the scratch tree.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ScratchTarget::at(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void ScratchTarget::write(std::string_view relative, std::string_view content, mode_t mode) const {
  const fs::path p = at(relative);
  fs::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the content is on file before
  // the mode is set. The separate chmod gives the exact mode, which the umask would otherwise
  // reduce.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), mode);
}

void ScratchTarget::mkdir(std::string_view relative) const { fs::create_directories(at(relative)); }

void ScratchTarget::symlink(std::string_view link_target, std::string_view relative) const {
  const fs::path p = at(relative);
  fs::create_directories(p.parent_path());
  fs::create_symlink(std::string(link_target), p);
}

void ScratchTarget::fifo(std::string_view relative) const {
  const fs::path p = at(relative);
  fs::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

// A file that cannot be opened reads as an empty string, just like an empty file; use `exists` to
// tell them apart. Links are followed here, unlike in `exists` and `mode`.
std::string ScratchTarget::read(std::string_view relative) const {
  std::ifstream in(at(relative), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ScratchTarget::exists(std::string_view relative) const {
  struct stat st {};
  return ::lstat(at(relative).c_str(), &st) == 0;
}

// Zero means either a missing entry or one whose permission bits are all clear. The mask drops the
// file type but keeps the set-id and sticky bits, so 0100600 comes back as 0600.
mode_t ScratchTarget::mode(std::string_view relative) const {
  struct stat st {};
  if (::lstat(at(relative).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ProviderState managed_state(const std::string& canonical_target, std::vector<std::string> written_paths) {
  // One well-formed digest, the prefix and 64 zeros, serves all three digest fields, so a test
  // that needs them to differ must set them itself.
  const std::string digest = "sha256:" + std::string(64, '0');
  ProviderState s;
  s.provider_id = "tolo-setup-system";
  s.provider_version = "0.0.94";
  s.provider_build_digest = digest;
  s.harness_id = "tolo";
  s.canonical_target = canonical_target;
  s.target_identity_digest = digest;
  s.setup_stable_id = "baseline";
  s.operation_id = "op-1";
  s.target_precondition_digest = digest;
  // The same eight names as the product descriptor's native namespaces; the ids and version above
  // match that descriptor too.
  s.native_ownership = {"AGENTS.md", "SYSTEM.md", "APPEND_SYSTEM.md", "settings.json",
                        "skills",    "extensions", "prompts",         "themes"};
  s.written_paths = std::move(written_paths);
  return s;
}

// Throwing stops the test during setup instead of letting it run against a target without state.
// The file name equals the descriptor's `state_file`.
void write_state_file(const ScratchTarget& target, const ProviderState& state) {
  if (!write_provider_state(state, target.path(), "OLVENT-TOLO-PROVIDER.json"))
    throw std::runtime_error("cannot write the state file");
}

}  // namespace tolo::writes_test
