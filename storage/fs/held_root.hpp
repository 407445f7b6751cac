#pragma once
// A target's root held open for the rest of a command. While a HeldRoot
// lives, every link-free walk (storage/fs/link_free.hpp) of a path beneath
// the root starts from the held descriptor: the root's absolute path is
// never resolved again, so a directory renamed away and something else put
// at its name, at the root or above it, is never reached. Beneath the root
// each step is still taken without following a link, so a link swapped in
// for the control directory or anything in it is met as a link and refused.
// Recovery holds the root from the moment it has the target's lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/target.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

class HeldRoot {
 public:
  HeldRoot(HeldRoot&& other) noexcept;
  HeldRoot& operator=(HeldRoot&&) = delete;
  HeldRoot(const HeldRoot&) = delete;
  HeldRoot& operator=(const HeldRoot&) = delete;
  ~HeldRoot();

  // The held descriptor (a path handle).
  int fd() const { return fd_.get(); }

 private:
  friend SysResult<HeldRoot> hold_root(std::string_view path);
  friend SysResult<HeldRoot> hold_open_directory(std::string_view path, int fd);
  HeldRoot(std::string path, UniqueFd fd);
  std::string path_;
  UniqueFd fd_;
};

// Opens the directory at `path` (absolute, free of links: a canonical
// target) link-free and holds it as above until the result goes away. The
// bare system error of the walk otherwise (ELOOP for a link on the way).
SysResult<HeldRoot> hold_root(std::string_view path);

// The directory the caller already holds open at `fd` (opened beneath a
// held descriptor, such as the control directory beneath the held root),
// held as above at `path`, its canonical path, through a descriptor of its
// own: the caller's may close first. Never register one the command itself
// renames, replaces or moves aside while it is held: walks of its old path
// would go on reaching it. The bare system error of the dup otherwise.
SysResult<HeldRoot> hold_open_directory(std::string_view path, int fd);

// hold_root of the target's canonical path; a walk that fails is
// invalid_target "target {} cannot be inspected: {system error}", as when
// the target was resolved.
Result<HeldRoot> hold_target_root(const ResolvedTarget& target);

// After a command's lock, the one look at a target by its path: none while
// `path` (its last component not followed) still leads to the directory
// the command holds at `held_fd`. Otherwise stale "the target changed after
// the lock was taken; nothing was changed", then "{path} is now {what
// stands there}, not the directory this command locked" (its cause, an
// entry in the way), and the way out "move {what stands} away and {where
// the held one is now} back to {path}", which names only what to put right:
// the command's answer follows it with the command itself.
std::optional<ProviderError> swapped_from_held(std::string_view path, int held_fd);

// Where a walk of `path` starts: a fresh descriptor of the held root that
// contains it (the deepest, when roots nest) and the components below it,
// in order (none when `path` is the root itself). None when no held root
// contains `path`; the walk then starts from "/".
struct HeldStart {
  UniqueFd directory;
  std::vector<std::string> below;
};
SysResult<std::optional<HeldStart>> held_start(std::string_view path);

}  // namespace tolo
