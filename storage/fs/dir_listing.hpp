#pragma once
// Listing the entries of an open directory, "." and ".." left out.

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>

#include "storage/fs/sys_result.hpp"

namespace tolo {

class DirectoryListing {
 public:
  // Lists the directory open at `dir_fd` through a descriptor of its own,
  // so the caller's descriptor and its offset are left alone.
  static SysResult<DirectoryListing> open(int dir_fd);

  // The next name, none at the end, or the error of reading the listing.
  SysResult<std::optional<std::string>> next();

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Close> dir_;
};

}  // namespace tolo
