#pragma once
// Directories beneath one open directory, for a writer that puts many files
// into few directories. Each directory on the way is opened one component at
// a time without following a link, made when absent, and kept open while
// the writer stays beneath it, so a file costs no lookup, link check or
// creation of its parents from the top. The directories held are the last
// one asked for and its ancestors below the base: a writer that goes
// through its paths in byte order, where everything beneath one directory
// comes together, opens and makes each directory once.
//
// A held descriptor stays bound to the directory it opened: a link put in
// its place later is never followed, and neither is one met on the way.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

class HeldDirectories {
 public:
  // `base` is an open directory the caller has already vouched for.
  explicit HeldDirectories(UniqueFd base) : base_(std::move(base)) {}

  // The directory `relative` beneath the base ("" is the base itself;
  // "/"-separated names, none empty, "." or ".."), its missing components
  // made with `mode` before the umask. The descriptor is readable and stays
  // open until the next call. Otherwise the bare error of the component
  // that failed: ELOOP or ENOTDIR for a link, ENOTDIR for something else
  // than a directory, EINVAL for a malformed path, and so on.
  SysResult<int> open(std::string_view relative, mode_t mode = 0777);

  // The same, nothing made: a missing component is ENOENT.
  SysResult<int> reach(std::string_view relative);

 private:
  SysResult<int> walk(std::string_view relative, std::optional<mode_t> make);

  UniqueFd base_;
  std::vector<std::pair<std::string, UniqueFd>> chain_;  // below the base, outermost first
};

}  // namespace tolo
