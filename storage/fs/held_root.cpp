/*
 * Keeps a process-wide list of directories held open, by path, and answers from it where the walk
 * of a path may start. Constructing a HeldRoot adds its path and descriptor number, destroying it
 * takes them out, and held_start hands out a duplicate of the deepest entry that contains a path.
 * The comparison in swapped_from_held does not use the list: it sets what stands at a path against
 * a held descriptor and words the refusal.
 */
#include "storage/fs/held_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/unicode.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/identity.hpp"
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
  // Never deleted, so a root let go during static destruction still finds a live mutex and list.
  static HeldRoots* instance = new HeldRoots();
  return *instance;
}

}  // namespace

HeldRoot::HeldRoot(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {
  HeldRoots& held = held_roots();
  const std::lock_guard guard(held.mutex);
  held.roots.emplace_back(path_, fd_.get());
}

// The list records the descriptor number, not the object's address, so a move leaves the entry
// valid; the emptied source then skips removal in its destructor.
HeldRoot::HeldRoot(HeldRoot&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {}

HeldRoot::~HeldRoot() {
  if (!fd_) return;
  HeldRoots& held = held_roots();
  const std::lock_guard guard(held.mutex);
  // Runs before the member fd_ closes, so no walk can find a number that is already closed or
  // reused. Matching by number also picks the right entry when two roots share a path.
  std::erase_if(held.roots, [&](const auto& root) { return root.second == fd_.get(); });
}

SysResult<HeldRoot> hold_root(std::string_view path) {
  // The open consults the list through held_start and takes its mutex, so it has to finish before
  // the constructor locks the same mutex.
  auto fd = open_link_free(path, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return HeldRoot(std::string(path), std::move(*fd));
}

SysResult<HeldRoot> hold_open_directory(std::string_view path, int fd) {
  // The lowest free number from 3 up, so the duplicate never lands on a standard stream.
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

namespace {

// What stands at `path` in the words of a refusal; empty for nothing.
std::string standing_at(std::string_view path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    std::string link(4096, '\0');
    const ssize_t size = ::readlink(std::string(path).c_str(), link.data(), link.size());
    if (size < 0) return "a symbolic link";
    link.resize(static_cast<std::size_t>(size));
    return fmt::format("a symbolic link to {}", lossy_utf8(link));
  }
  if (S_ISDIR(st.st_mode)) return "another directory";
  if (S_ISREG(st.st_mode)) return "a file";
  return "something other than a directory";
}

// Where the directory held at `fd` stands now; none once it was removed.
std::optional<std::string> held_now(int fd) {
  std::string where(4096, '\0');
  const ssize_t size = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), where.data(), where.size());
  if (size <= 0) return std::nullopt;
  where.resize(static_cast<std::size_t>(size));
  // Linux appends " (deleted)" to this link once the directory is removed, so such text is no
  // place to move it back from.
  if (where.front() != '/' || where.ends_with(" (deleted)")) return std::nullopt;
  return where;
}

}  // namespace

std::optional<ProviderError> swapped_from_held(std::string_view path, int held_fd) {
  struct stat held {};
  struct stat now {};
  // A look that failed says nothing of a swap, and is named.
  if (::fstat(held_fd, &held) != 0) return failed_look_error(path, errno);
  const bool stands = ::lstat(std::string(path).c_str(), &now) == 0;
  if (!stands && errno != ENOENT) return failed_look_error(path, errno);
  // Since lstat does not follow the last component, a link there fails this test even when it
  // leads to the held directory.
  if (stands && S_ISDIR(now.st_mode) && identity_of(now) == identity_of(held)) return std::nullopt;
  const std::string shown = lossy_utf8(path);
  const std::string what = stands ? standing_at(path, now) : "absent";
  ProviderError error{ErrorCode::stale, "the target changed after the lock was taken; nothing was changed",
                      std::nullopt};
  error.cause = NamedCause{NamedCause::Kind::in_the_way, shown,
                           fmt::format("is now {}, not the directory this command locked", what), 0, true};
  error.add(error.cause->text());
  const std::optional<std::string> where = held_now(held_fd);
  const std::string back = where ? fmt::format("move {} back to {}", lossy_utf8(*where), shown)
                                 : fmt::format("put the directory this command locked back at {}", shown);
  // Dropping the first word lets one "move" serve both parts: "move /b back to /a" becomes "move
  // /a away and /b back to /a".
  error.way_out = Clause{stands ? fmt::format("move {} away and {}", shown, back.substr(back.find(' ') + 1)) : back};
  // Without a known place the text starts with "put", a verb that must stay, so the sentence is
  // built again from the whole of it.
  if (stands && !where) error.way_out->text = fmt::format("move {} away and {}", shown, back);
  error.mark = FailureMark::put_right_first;
  return error;
}

SysResult<std::optional<HeldStart>> held_start(std::string_view path) {
  HeldRoots& held = held_roots();
  const std::lock_guard guard(held.mutex);
  std::optional<std::vector<std::string_view>> deepest;
  int from = -1;
  for (const auto& [root, fd] : held.roots) {
    auto below = strip_path_prefix(path, root);
    // Fewer names left over means a deeper root: for /t/c/x, the roots /t and /t/c leave two names
    // and one, so /t/c wins.
    if (below && (!deepest || below->size() < deepest->size())) {
      deepest = std::move(below);
      from = fd;
    }
  }
  if (!deepest) return std::optional<HeldStart>();
  // Duplicated while the lock is held, so the owner cannot close the number between lookup and
  // use; the copy stays open after the root is let go.
  UniqueFd directory(::fcntl(from, F_DUPFD_CLOEXEC, 3));
  if (!directory) return sys_fail(errno);
  HeldStart start{std::move(directory), {}};
  for (std::string_view name : *deepest) {
    if (name == ".") continue;
    // A step up could leave the held root, so it is refused rather than resolved.
    if (name == "..") return sys_fail(EXDEV);
    start.below.emplace_back(name);
  }
  return std::optional<HeldStart>(std::move(start));
}

}  // namespace tolo
