#pragma once
// Many entries beneath one root, each looked up by its name in its parent
// directory, the parent reached from the root the way the whole path would
// be (a link among its components followed, as path lookup follows one). A
// parent stays open while the paths after it stay in it, so a pass over
// sorted paths resolves each directory once instead of once per entry.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs/unique_fd.hpp"

namespace tolo {

class PathParents {
 public:
  // `root_fd` (a directory, opened as `root`) is lent: never closed.
  PathParents(int root_fd, std::string root) : root_fd_(root_fd), root_(std::move(root)) {}

  struct Parent {
    int fd;
    const std::string* path;  // how messages name it
  };

  // The directory `parent` (relative to the root), held until another one
  // is asked for; none when it cannot be opened. `changed` tells whether
  // another directory than the last was opened (a descriptor closed may
  // come back with the same number).
  std::optional<Parent> open(const std::string& parent, bool& changed);

  // The entry at `relative`: the directory it is in, open, and its name
  // there. None when `relative` is not "/"-separated names, none empty,
  // "." or "..", or its parent cannot be opened: the caller then looks the
  // whole path up, and meets whatever that lookup meets.
  struct Entry {
    int dir_fd;
    std::string name;
  };
  std::optional<Entry> entry(std::string_view relative);

  // Why the parent last asked for could not be opened (0 when it was, or
  // was not asked for). ENOENT and ENOTDIR mean that nothing lies beneath it
  // either.
  int parent_error() const { return parent_error_; }

  // fstatat with `flags` of `relative` through its parent: 0 or the errno
  // the lookup of the whole path meets (ENOENT or ENOTDIR when the parent is
  // missing or no directory); looked up whole when no parent serves.
  int status(std::string_view relative, struct stat& st, int flags);

 private:
  struct Held {
    UniqueFd fd;
    std::string path;
  };
  int root_fd_;
  std::string root_;
  bool tried_ = false;
  std::string held_name_;  // the parent last opened, or tried (none held then)
  std::optional<Held> held_;
  int held_error_ = 0;    // why the parent last tried could not be opened
  int parent_error_ = 0;  // the same for the last entry asked for
};

// The status of each of `relatives` beneath `root` (open at `root_fd`) as
// fstatat with `flags` gives it for the whole path: each looked up through
// PathParents (a path beneath a directory that is missing, or is no
// directory, fails as the whole path's lookup fails there), a long list
// shared out in runs of consecutive paths among a few threads. For each, in
// order, 0 or the errno of the lookup, and the status.
struct EntryStatus {
  int err = 0;
  struct stat st {};
};
std::vector<EntryStatus> stat_each_beneath(int root_fd, const std::string& root,
                                           const std::vector<std::string_view>& relatives, int flags);

}  // namespace tolo
