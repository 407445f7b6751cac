/*
 * Walks paths beneath an anchor while keeping the last path's directories open in chain_, where
 * the entry at one depth was opened beneath the entry before it. A walk keeps the leading part of
 * the chain that still matches by name and identity, and opens the rest anew. When a directory is
 * absent, its name stays in missing_, with chain_ ending just above it. observe builds on this: it
 * walks, reads the file beneath the lent parent, then has confirm look at the same names again.
 */
#include "storage/fs/entry_walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "storage/atomic/durable_batch.hpp"
#include "storage/target_file_limits.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/plain_directory.hpp"

namespace tolo {

namespace {

UniqueFd open_child_directory(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `name` beneath `dir_fd` is, without following a link, the
// directory `identity`; the errno of a failed look-up otherwise.
SysResult<bool> still_there(int dir_fd, const std::string& name, const Identity& identity) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
  return S_ISDIR(st.st_mode) && identity_of(st) == identity;
}

}  // namespace

Result<HeldEntryWalk> EntryWalker::walk(std::string_view relative_path, bool create, DurableBatch* batch) {
  // The directory the walk before found missing, when it stopped at the
  // same depth beneath the same directories as this walk reaches.
  std::string missing_before = std::exchange(missing_, std::string());
  // After a walk that stopped at an absent directory, the chain's length is the depth of that
  // directory. With a held and b absent, a/b/x leaves length 1 and b in missing_, so a/b/y finds
  // the match at depth 1.
  const std::size_t missing_depth = chain_.size();
  if (!check_forward_path(relative_path)) return configuration_changed();

  HeldEntryWalk walk;
  std::string prefix;
  std::size_t depth = 0;
  std::size_t start = 0;
  // check_forward_path guarantees non-empty components without dot segments.
  for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
       start = slash + 1, slash = relative_path.find('/', start), ++depth) {
    std::string name(relative_path.substr(start, slash - start));
    if (!prefix.empty()) prefix += '/';
    prefix += name;
    const int at_fd = at(depth);
    if (depth < chain_.size() && chain_[depth].name == name) {
      auto held = still_there(at_fd, name, chain_[depth].identity);
      // A failed look or a changed identity is not reported here: it falls through to a fresh
      // open, which gives the error or the new directory.
      if (held && *held) {
        walk.parents.emplace(prefix, chain_[depth].identity);
        continue;
      }
    }
    const bool was_missing = depth == missing_depth && name == missing_before;
    // Closes this depth and everything below it, since the deeper directories were reached through
    // the one being replaced.
    chain_.resize(depth);
    if (was_missing && !create) {
      // The walk before stopped at this same directory: a look tells whether
      // it is still missing, without an open that fails.
      struct stat st {};
      // Only ENOENT settles it; if the directory has appeared or the look failed otherwise, the
      // open below decides.
      if (::fstatat(at_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        missing_ = std::move(name);
        return walk;
      }
    }

    UniqueFd next = open_child_directory(at_fd, name);
    if (!next) {
      const int err = errno;
      if (err != ENOENT) return std::unexpected(directory_refusal(err, at_fd, name));
      if (!create) {
        missing_ = std::move(name);
        return walk;
      }
      if (::mkdirat(at_fd, name.c_str(), 0777) != 0) return entry_call_failed(errno, at_fd, name);
      if (batch) {
        if (auto noted = batch->add_directory(at_fd); !noted)
          return std::unexpected(forward_error_on(noted.error().value(), at_fd));
      } else {
        TOLO_TRY_VOID(sync_directory(at_fd));
      }
      next = open_child_directory(at_fd, name);
      if (!next) return entry_call_failed(errno, at_fd, name);
    }
    // Taken from the open descriptor, not from the name, so the identity is that of the directory
    // actually held.
    const Identity identity = TOLO_TRY(stat_open_descriptor(next.get()));
    walk.parents.emplace(prefix, identity);
    chain_.push_back(Held{std::move(name), std::move(next), identity});
  }
  // A shorter path leaves deeper directories over: after a/b/x, the path a/y ends at depth 1 and b
  // is closed. Otherwise last_parent and confirm would work from the wrong end of the chain.
  chain_.resize(depth);
  walk.parent = at(depth);
  return walk;
}

Result<void> EntryWalker::confirm() const {
  for (std::size_t depth = 0; depth < chain_.size(); ++depth) {
    auto held = still_there(at(depth), chain_[depth].name, chain_[depth].identity);
    if (!held)
      return held.error().value() == ENOENT ? configuration_changed() : entry_call_failed(held.error().value(), at(depth), chain_[depth].name);
    // The name resolves, but to something other than the directory held.
    if (!*held) return configuration_changed();
  }
  if (!missing_.empty()) {
    struct stat st {};
    if (::fstatat(at(chain_.size()), missing_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return configuration_changed();
    if (errno != ENOENT) return entry_call_failed(errno, at(chain_.size()), missing_);
  }
  return {};
}

Result<Observation> EntryWalker::observe(std::string_view relative_path) {
  HeldEntryWalk walked = TOLO_TRY(walk(relative_path, false));
  Observation observation;
  // With an ancestor missing there is nothing to read, and the file and content keep their
  // defaults.
  if (walked.parent >= 0) {
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    std::optional<ObservedFile> file = TOLO_TRY(observe_file(walked.parent, name));
    if (file) {
      observation.file = std::move(file->stamp);
      observation.content = std::move(file->content);
    }
  }
  // Has to follow the read: a directory swapped while the file was being observed is noticed only
  // by looking afterwards.
  TOLO_TRY_VOID(confirm());
  observation.parents = std::move(walked.parents);
  return observation;
}

}  // namespace tolo
