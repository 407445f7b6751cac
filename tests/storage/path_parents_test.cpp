#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage/fs/path_parents.hpp"
#include "storage/fs/unique_fd.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

// Statuses taken through the directories held open, on several threads for
// a long list, are those of the whole paths, in order: files, links (not
// followed, or followed), paths through a linked directory, and paths
// beneath a missing directory, a file or a link that leads nowhere.
TEST(PathParents, StatusesAreThoseOfTheWholePaths) {
  Scratch s;
  std::vector<std::string> paths;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 120; ++f) {
      const std::string path = "t/d" + std::to_string(d) + "/f" + std::to_string(f);
      if (f % 3 != 0) s.write(path, "x", f % 2 ? 0755 : 0644);
      paths.push_back(path.substr(2));
    }
  s.symlink("f1", "t/d1/link");
  s.symlink(s.at("t/d2"), "t/through");
  s.symlink("nowhere", "t/dangling");
  s.write("t/file", "x");
  for (const char* path : {"d1/link", "through/f1", "through/f3", "dangling", "dangling/x", "file/x", "missing/x",
                           "file", "d0", "", "./file", "d0/../file", "d0//f1"})
    paths.push_back(path);

  UniqueFd root(::open(s.at("t").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  for (const int flags : {AT_SYMLINK_NOFOLLOW, 0}) {
    const std::vector<EntryStatus> got = stat_each_beneath(root.get(), s.at("t"), views, flags);
    ASSERT_EQ(got.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      struct stat want {};
      const std::string whole = s.at("t") + "/" + paths[i];
      const int err = ::fstatat(AT_FDCWD, whole.c_str(), &want, flags) == 0 ? 0 : errno;
      EXPECT_EQ(got[i].err, err) << paths[i] << " flags " << flags;
      if (err == 0 && got[i].err == 0) {
        EXPECT_EQ(got[i].st.st_ino, want.st_ino) << paths[i];
        EXPECT_EQ(got[i].st.st_mode, want.st_mode) << paths[i];
      }
    }
  }
}

}  // namespace
}  // namespace tolo
