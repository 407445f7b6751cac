/*
 * Looks entries up relative to an open parent directory, and spreads long lists of such lookups
 * over threads. status has entry split the path at its last slash, and entry has open supply the
 * directory, which keeps one descriptor for as long as the parent text stays the same. The reason
 * for a failure travels back in parent_error_, from which status decides whether to answer at once
 * or look the whole path up. This state has no lock, so stat_each_beneath builds one PathParents
 * per run.
 */
#include "storage/fs/path_parents.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/processors.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

std::optional<PathParents::Parent> PathParents::open(const std::string& parent, bool& changed) {
  changed = false;
  // A failed open is remembered too: further paths beneath the same missing directory get
  // held_error_ again without another system call.
  if (!tried_ || parent != held_name_) {
    changed = true;
    tried_ = true;
    held_name_ = parent;
    held_.reset();
    UniqueFd fd(::openat(root_fd_, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    held_error_ = fd ? 0 : errno;
    if (fd) held_.emplace(Held{std::move(fd), join_path(root_, parent)});
  }
  parent_error_ = held_error_;
  if (!held_) return std::nullopt;
  // Both members borrow from held_, so they go stale once a different parent is asked for.
  return Parent{held_->fd.get(), &held_->path};
}

std::optional<PathParents::Entry> PathParents::entry(std::string_view relative) {
  if (!is_strict_relative_path(relative)) {
    parent_error_ = 0;
    return std::nullopt;
  }
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    parent_error_ = 0;
    return Entry{root_fd_, std::string(relative)};
  }
  bool changed = false;
  const auto parent = open(std::string(relative.substr(0, slash)), changed);
  if (!parent) return std::nullopt;
  return Entry{parent->fd, std::string(relative.substr(slash + 1))};
}

int PathParents::status(std::string_view relative, struct stat& st, int flags) {
  if (auto found = entry(relative)) return ::fstatat(found->dir_fd, found->name.c_str(), &st, flags) == 0 ? 0 : errno;
  if (parent_error_ == ENOENT || parent_error_ == ENOTDIR) return parent_error_;
  const std::string whole = join_path(root_, relative);
  return ::fstatat(AT_FDCWD, whole.c_str(), &st, flags) == 0 ? 0 : errno;
}

std::vector<EntryStatus> stat_each_beneath(int root_fd, const std::string& root,
                                           const std::vector<std::string_view>& relatives, int flags) {
  std::vector<EntryStatus> out(relatives.size());
  auto examine = [&](std::size_t from, std::size_t to) {
    PathParents parents(root_fd, root);
    for (std::size_t i = from; i < to; ++i) out[i].err = parents.status(relatives[i], out[i].st, flags);
  };
  // A status costs a system call; a few hundred of them are worth a thread.
  constexpr std::size_t kRun = 256;
  // For 600 paths and at least three processors, this gives 3 runs of 200: helpers take 200 to 399
  // and 400 to 599, the calling thread 0 to 199.
  const std::size_t runs =
      std::clamp<std::size_t>((relatives.size() + kRun - 1) / kRun, 1, std::min<std::size_t>(usable_processors(), 8));
  const std::size_t per = (relatives.size() + runs - 1) / runs;
  std::vector<std::thread> helpers;
  for (std::size_t from = per; from < relatives.size(); from += per) {
    const std::size_t to = std::min(relatives.size(), from + per);
    try {
      helpers.emplace_back(examine, from, to);
    } catch (const std::system_error&) {
      // Without a new thread the run is done here, so no entry is left unexamined.
      examine(from, to);
    }
  }
  examine(0, std::min(relatives.size(), per));
  for (std::thread& helper : helpers) helper.join();
  return out;
}

}  // namespace tolo
