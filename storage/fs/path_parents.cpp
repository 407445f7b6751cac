#include "storage/fs/path_parents.hpp"

#include <fcntl.h>

#include <cerrno>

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

}  // namespace tolo
