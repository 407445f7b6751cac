#include "storage/fs/held_root.hpp"

#include <fcntl.h>

#include <mutex>
#include <utility>

#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// The roots held in this process, by path. Walks on worker threads read it
// while the thread that holds a root may let it go, so both sides lock.
struct HeldRoots {
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> roots;
};

HeldRoots& held_roots() {
  static HeldRoots* instance = new HeldRoots();
  return *instance;
}

}  // namespace

HeldRoot::HeldRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {
  HeldRoots& held = held_roots();
  const std::lock_guard guard(held.mutex);
  held.roots.emplace_back(path_, fd_.get());
}

HeldRoot::HeldRoot(HeldRoot&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}

HeldRoot::~HeldRoot() {
  if (!fd_) return;
  HeldRoots& held = held_roots();
  const std::lock_guard guard(held.mutex);
  std::erase_if(held.roots, [&](const auto& root) { return root.second == fd_.get(); });
}

SysResult<HeldRoot> hold_root(std::string_view path) {
  auto fd = open_link_free(path, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return HeldRoot(std::string(path), std::move(*fd));
}

SysResult<HeldRoot> hold_open_directory(std::string_view path, int fd) {
  UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!own) return sys_fail(errno);
  return HeldRoot(std::string(path), std::move(own));
}

Result<HeldRoot> hold_target_root(const ResolvedTarget& target) {
  auto held = hold_root(target.canonical_path);
  if (!held) {
    const int err = held.error().value();
    return fail_errno(ErrorCode::invalid_target, err, "target {} cannot be inspected: {}", target.canonical_path,
                      errno_text(err));
  }
  return std::move(*held);
}

SysResult<std::optional<HeldStart>> held_start(std::string_view path) {
  HeldRoots& held = held_roots();
  const std::lock_guard guard(held.mutex);
  std::optional<std::vector<std::string_view>> deepest;
  int from = -1;
  for (const auto& [root, fd] : held.roots) {
    auto below = strip_path_prefix(path, root);
    if (below && (!deepest || below->size() < deepest->size())) {
      deepest = std::move(below);
      from = fd;
    }
  }
  if (!deepest) return std::optional<HeldStart>();
  UniqueFd directory(::fcntl(from, F_DUPFD_CLOEXEC, 3));
  if (!directory) return sys_fail(errno);
  HeldStart start{std::move(directory), {}};
  for (std::string_view name : *deepest) {
    if (name == ".") continue;
    if (name == "..") return sys_fail(EXDEV);
    start.below.emplace_back(name);
  }
  return std::optional<HeldStart>(std::move(start));
}

}  // namespace tolo
