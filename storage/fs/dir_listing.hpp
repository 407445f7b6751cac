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

  // The same with the entry's type as the listing gives it (DT_REG, DT_DIR,
  // DT_LNK, ...; DT_UNKNOWN where the filesystem does not say). It is what
  // the entry was when listed, and may have changed since.
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  SysResult<std::optional<Entry>> next_entry();

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  explicit DirectoryListing(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Close> dir_;
};

}  // namespace tolo
