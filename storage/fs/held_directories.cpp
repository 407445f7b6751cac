/*
 * Reaches directories beneath a base descriptor, reusing what the previous call left open. The
 * whole path is split and checked before anything is opened or made. The walk then keeps the
 * leading part of the chain that matches, drops the rest, and opens each remaining name relative
 * to the descriptor before it.
 */
#include "storage/fs/held_directories.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tolo {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

SysResult<std::vector<std::string_view>> held_names_of(std::string_view relative) {
  std::vector<std::string_view> names;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return sys_fail(EINVAL);
    names.push_back(name);
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
    // A trailing slash leaves nothing to split, and the loop condition alone would let "a/" pass
    // as "a".
    if (relative.empty()) return sys_fail(EINVAL);
  }
  return names;
}

// The directory `name` beneath `at`, made first when absent and `make`
// gives its mode.
SysResult<UniqueFd> open_or_make(int at, const std::string& name, std::optional<mode_t> make) {
  UniqueFd fd(::openat(at, name.c_str(), kDirectoryFlags));
  if (!fd && errno == ENOENT && make) {
    // EEXIST means someone else made the name first; the open below still decides whether it is a
    // directory and not a link.
    if (::mkdirat(at, name.c_str(), *make) != 0 && errno != EEXIST) return sys_fail(errno);
    fd.reset(::openat(at, name.c_str(), kDirectoryFlags));
  }
  if (!fd) return sys_fail(errno);
  return fd;
}

}  // namespace

SysResult<int> HeldDirectories::open(std::string_view relative, mode_t mode) { return walk(relative, mode); }

SysResult<int> HeldDirectories::reach(std::string_view relative) { return walk(relative, std::nullopt); }

SysResult<int> HeldDirectories::walk(std::string_view relative, std::optional<mode_t> mode) {
  auto names = held_names_of(relative);
  if (!names) return std::unexpected(names.error());
  // With a, a/b and a/b/c held and a/d asked for, kept becomes 1: b and c are dropped and only d
  // is opened, beneath a.
  std::size_t kept = 0;
  while (kept < chain_.size() && kept < names->size() && chain_[kept].first == (*names)[kept]) ++kept;
  chain_.resize(kept);
  for (std::size_t i = kept; i < names->size(); ++i) {
    const int at = chain_.empty() ? base_.get() : chain_.back().second.get();
    std::string name((*names)[i]);
    auto fd = open_or_make(at, name, mode);
    if (!fd) return std::unexpected(fd.error());
    chain_.emplace_back(std::move(name), std::move(*fd));
  }
  return chain_.empty() ? base_.get() : chain_.back().second.get();
}

}  // namespace tolo
