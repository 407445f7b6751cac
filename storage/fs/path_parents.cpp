#include "storage/fs/path_parents.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "storage/fs/path_text.hpp"

namespace tolo {

std::optional<PathParents::Parent> PathParents::open(const std::string& parent, bool& changed) {
  changed = false;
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
  return Parent{held_->fd.get(), &held_->path};
}

std::optional<PathParents::Entry> PathParents::entry(std::string_view relative) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find('/', start);
    const std::string_view name = relative.substr(start, slash == std::string_view::npos ? relative.npos : slash - start);
    if (name.empty() || name == "." || name == "..") {
      parent_error_ = 0;
      return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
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

std::vector<EntryStatus> stat_each_beneath(int root_fd, const std::string& root,
                                           const std::vector<std::string_view>& relatives, int flags) {
  std::vector<EntryStatus> out(relatives.size());
  auto examine = [&](std::size_t from, std::size_t to) {
    PathParents parents(root_fd, root);
    for (std::size_t i = from; i < to; ++i) {
      EntryStatus& status = out[i];
      if (auto entry = parents.entry(relatives[i])) {
        status.err = ::fstatat(entry->dir_fd, entry->name.c_str(), &status.st, flags) == 0 ? 0 : errno;
      } else if (parents.parent_error() == ENOENT || parents.parent_error() == ENOTDIR) {
        status.err = parents.parent_error();
      } else {
        const std::string whole = join_path(root, relatives[i]);
        status.err = ::fstatat(AT_FDCWD, whole.c_str(), &status.st, flags) == 0 ? 0 : errno;
      }
    }
  };
  // A status costs a system call; a few hundred of them are worth a thread.
  constexpr std::size_t kRun = 256;
  cpu_set_t cpus;
  std::size_t usable = 1;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = static_cast<std::size_t>(CPU_COUNT(&cpus));
  const std::size_t runs = std::clamp<std::size_t>((relatives.size() + kRun - 1) / kRun, 1, std::min<std::size_t>(usable, 8));
  const std::size_t per = (relatives.size() + runs - 1) / runs;
  std::vector<std::thread> helpers;
  for (std::size_t from = per; from < relatives.size(); from += per) {
    const std::size_t to = std::min(relatives.size(), from + per);
    try {
      helpers.emplace_back(examine, from, to);
    } catch (const std::system_error&) {
      examine(from, to);
    }
  }
  examine(0, std::min(relatives.size(), per));
  for (std::thread& helper : helpers) helper.join();
  return out;
}

}  // namespace tolo
