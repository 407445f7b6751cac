/*
 * Checks the read helpers against real files, directories, links and a FIFO made in a scratch
 * directory. The bounded read is tested for what it accepts and for the errno and cause it reports
 * on refusal, the descriptor read for stopping at its limit, and the directory listing for its
 * treatment of links.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "storage/fs/bounded_read.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/unique_fd.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

TEST(BoundedRead, ReadsOnlyRegularFilesWithinTheBound) {
  Scratch s;
  s.write("four", "abcd");
  s.write("five", "abcde");
  s.mkdir("dir");
  s.fifo("fifo");
  s.symlink("four", "link");

  struct Case {
    const char* name;
    FinalLink link;
    std::optional<std::string> content;
    int err;
    const char* cause;
  };
  // The bound used below is 4 bytes and is inclusive: "four" holds exactly 4 and is read, "five"
  // holds 5 and fails with EFBIG. The same link gives the target's content under follow and ELOOP
  // under refuse.
  const Case cases[] = {
      {"four", FinalLink::refuse, "abcd", 0, ""},
      {"five", FinalLink::follow, std::nullopt, EFBIG, "longer than 4 bytes"},
      {"dir", FinalLink::follow, std::nullopt, EISDIR, "is a directory"},
      {"fifo", FinalLink::follow, std::nullopt, EINVAL, "not a regular file"},
      {"missing", FinalLink::follow, std::nullopt, ENOENT, "No such file or directory"},
      {"link", FinalLink::follow, "abcd", 0, ""},
      {"link", FinalLink::refuse, std::nullopt, ELOOP, "Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_bounded_regular_file(s.at(c.name), 4, c.link);
    if (c.content) {
      ASSERT_TRUE(read) << read.error().cause;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().err, c.err);
      EXPECT_EQ(read.error().cause, c.cause);
      // Absence is ENOENT alone, so a caller can tell a missing file from one that is there but
      // refused.
      EXPECT_EQ(read.error().absent(), c.err == ENOENT);
    }
  }
}

TEST(BoundedRead, SystemWordingOnlyChangesTheDirectoryCause) {
  Scratch s;
  s.mkdir("dir");
  s.fifo("fifo");
  // A directory's own cause reads "is a directory"; the system wording capitalises it as strerror
  // does. The FIFO's cause has no such counterpart and stays as it is.
  EXPECT_EQ(read_bounded_regular_file(s.at("dir"), 4).error().system_worded_cause(), "Is a directory");
  EXPECT_EQ(read_bounded_regular_file(s.at("fifo"), 4).error().system_worded_cause(), "not a regular file");
}

TEST(BoundedRead, ReadUpToStopsAtTheLimitAndGrowsPastAShortExpectation) {
  Scratch s;
  const std::string big(10000, 'x');
  s.write("big", big);
  // The second number is a size hint, not a bound. With 10000 bytes on disk, limit 9000 gives the
  // first 9000, and limit 20000 gives all 10000 whether the hint is 0 or exact.
  for (const auto& [limit, expected] : {std::pair<std::size_t, std::size_t>{9000, 0}, {20000, 0}, {20000, 10000}}) {
    UniqueFd fd(::open(s.at("big").c_str(), O_RDONLY));
    auto read = read_up_to(fd.get(), limit, expected);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, big.substr(0, std::min(limit, big.size())));
  }
}

TEST(DirectoryNames, ListsNamesAndRefusesALinkUnlessAsked) {
  Scratch s;
  s.write("dir/a", "");
  s.mkdir("dir/b");
  s.symlink("dir", "link");

  auto names = list_directory_names(s.at("dir"));
  ASSERT_TRUE(names);
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  auto refused = list_directory_names(s.at("link"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().while_reading);
  // A refused link shows up here as ENOTDIR, unlike the ELOOP of the file read, and as a failure
  // before reading began.
  EXPECT_EQ(refused.error().failure.err, ENOTDIR);
  auto followed = list_directory_names(s.at("link"), /*follow_link=*/true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->size(), 2u);

  auto missing = list_directory_names(s.at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().failure.absent());
}

}  // namespace
}  // namespace tolo
