#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "storage/atomic/replace.hpp"
#include "storage/fs/held_directories.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/link_free.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::Scratch;
using test::failed_with;

// Storage laid out as a target keeps it, with an elsewhere to point links at.
class LinkFreeStorage : public ::testing::Test {
 protected:
  LinkFreeStorage() {
    s.write("t/c/pool/slot/record", "mine");
    s.write("elsewhere/slot/record", "not mine");
    s.write("elsewhere/record", "not mine");
  }
  static std::string linked(const std::string& link) {
    return link + " is a symbolic link, and the provider's own storage is never reached through one";
  }
  Scratch s;
};

TEST_F(LinkFreeStorage, ALinkAtAnyComponentIsRefused) {
  auto read = read_link_free_file(s.at("t/c/pool/slot/record"), 64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "mine");
  EXPECT_EQ(read_link_free_file(s.at("t/c/pool/absent"), 64).error().err, ENOENT);
  EXPECT_EQ(read_link_free_file(s.at("t/c/pool/absent/record"), 64).error().err, ENOENT);

  // A link in place of the file, of a directory on the way (to a directory
  // or to a file) and a dangling one all give ELOOP, and the error names the
  // first link on the way.
  struct Case {
    std::string link, points_at;
  };
  for (const Case& c : {Case{"t/c/pool/slot/record", "elsewhere/record"}, Case{"t/c/pool/slot", "elsewhere/slot"},
                        Case{"t/c/pool", "elsewhere/record"}, Case{"t/c/pool/slot", "missing"}}) {
    Scratch t;
    t.write("t/c/pool/slot/record", "mine");
    std::filesystem::remove_all(t.at(c.link));
    t.symlink(s.at(c.points_at), c.link);
    EXPECT_EQ(read_link_free_file(t.at("t/c/pool/slot/record"), 64).error().err, ELOOP) << c.link;
    EXPECT_EQ(open_link_free(t.at("t/c/pool/slot/record"), O_PATH).error().value(), ELOOP) << c.link;
    auto listed = list_link_free_directory(t.at("t/c/pool/slot"));
    if (c.link.ends_with("record"))
      EXPECT_TRUE(listed) << c.link;
    else
      EXPECT_EQ(listed.error().failure.err, ELOOP) << c.link;
    EXPECT_EQ(storage_link_error(t.at("t/c/pool/slot/record")).display(), "integrity_mismatch: " + linked(t.at(c.link)));
  }
}

// With the root held, walks beneath it start from the directory held: the
// root moved away and a link, or another directory, put at its name are
// never reached, and a link beneath it is still met as one. Let go, the
// walks resolve the path again.
// A control file is opened without waiting and only as a regular file:
// a FIFO at its name (a write-only open of one would wait for a reader for
// ever, a read-only one would read nothing) or a directory there is refused
// at once, by path and beneath a held directory alike, and nothing is
// created or truncated over it.
TEST_F(LinkFreeStorage, AControlFileOpensOnlyAsARegularFileAndNeverWaits) {
  struct Case {
    const char* what;
    int flags;
    int err;  // 0: opens
  };
  const Case cases[] = {
      {"file", O_RDONLY, 0},          {"file", O_WRONLY | O_CREAT | O_APPEND, 0}, {"fifo", O_RDONLY, EINVAL},
      {"fifo", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, ENXIO}, {"directory", O_RDONLY, EISDIR},
      {"directory", O_WRONLY | O_CREAT, EISDIR},
  };
  for (const Case& c : cases) {
    Scratch t;
    t.write("c/keep", "");
    const std::string what = c.what;
    if (what == "file") t.write("c/notes", "mine");
    if (what == "fifo") {
      ASSERT_EQ(::mkfifo(t.at("c/notes").c_str(), 0600), 0);
    }
    if (what == "directory") t.write("c/notes/inside", "mine");
    const UniqueFd dir(::open(t.at("c").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    const auto by_path = open_regular_link_free(t.at("c/notes"), c.flags, 0600);
    const auto beneath = open_regular_beneath(dir.get(), "notes", c.flags, 0600);
    for (const auto* opened : {&by_path, &beneath}) {
      if (c.err == 0)
        EXPECT_TRUE(*opened) << c.what << " " << c.flags;
      else
        EXPECT_EQ(opened->error().value(), c.err) << c.what << " " << c.flags;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(t.at("c/notes").c_str(), &st), 0);
    EXPECT_EQ(what == "fifo", S_ISFIFO(st.st_mode)) << c.what;
    if (what == "file") {
      EXPECT_EQ(t.read("c/notes"), "mine");
    }
  }
}

TEST_F(LinkFreeStorage, WalksBeneathAHeldRootStartFromIt) {
  const std::string root = s.at("t");
  auto held = hold_root(root);
  ASSERT_TRUE(held);
  std::filesystem::rename(root, s.at("moved"));
  s.symlink(s.at("elsewhere"), "t");
  auto read = read_link_free_file(s.at("t/c/pool/slot/record"), 64);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "mine");
  ASSERT_TRUE(create_directories_link_free(s.at("t/c/pool/made"), 0700));
  EXPECT_TRUE(s.exists("moved/c/pool/made"));
  ASSERT_TRUE(stat_link_free(root));
  EXPECT_TRUE(S_ISDIR(stat_link_free(s.at("t/c")).value().st_mode));
  // So are the plain opens and looks of a path beneath it.
  UniqueFd plain = open_held_path(s.at("t/c/pool/slot/record"), O_RDONLY);
  ASSERT_TRUE(plain);
  EXPECT_EQ(read_bounded_open_file(plain.get(), 64).value(), "mine");
  struct stat st {};
  ASSERT_EQ(stat_held_path(s.at("t/c/pool/made"), st, false), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  s.symlink(s.at("elsewhere/slot"), "moved/c/pool/linked");
  EXPECT_EQ(read_link_free_file(s.at("t/c/pool/linked/record"), 64).error().err, ELOOP);
  EXPECT_FALSE(open_held_path(s.at("t/c/pool/linked/record"), O_RDONLY));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(storage_link_error(s.at("t/c/pool/linked/record")).display(),
            "integrity_mismatch: " + linked(s.at("t/c/pool/linked")));
  EXPECT_FALSE(remove_link_free_file(s.at("t/c/pool/linked/record")));
  EXPECT_EQ(s.read("elsewhere/slot/record"), "not mine");

  { const HeldRoot released = std::move(*held); }
  EXPECT_EQ(read_link_free_file(s.at("t/c/pool/slot/record"), 64).error().err, ELOOP);
}

// After the lock, the one look at the target's path: what stands there
// instead of the held root is named, with the way back.
TEST_F(LinkFreeStorage, ARootSwappedSinceItWasHeldIsNamed) {
  const std::string root = s.at("t");
  const std::string moved = s.at("moved");
  struct Case {
    const char* what;
    std::function<void()> swap;
    std::string cause;
    std::string way_out;
  };
  const std::vector<Case> cases = {
      {"a link", [&] { s.symlink(s.at("elsewhere"), "t"); }, "is now a symbolic link to " + s.at("elsewhere"),
       "move " + root + " away and " + moved + " back to " + root},
      {"another directory", [&] { s.mkdir("t"); }, "is now another directory",
       "move " + root + " away and " + moved + " back to " + root},
      {"nothing", [] {}, "is now absent", "move " + moved + " back to " + root},
  };
  for (const Case& c : cases) {
    auto held = hold_root(root);
    ASSERT_TRUE(held);
    EXPECT_FALSE(swapped_from_held(root, held->fd())) << c.what;
    std::filesystem::rename(root, moved);
    c.swap();
    const std::optional<ProviderError> swapped = swapped_from_held(root, held->fd());
    ASSERT_TRUE(swapped) << c.what;
    EXPECT_EQ(swapped->code, ErrorCode::stale);
    EXPECT_EQ(swapped->rendered(), "the target changed after the lock was taken; nothing was changed; " + root + " " +
                                       c.cause + ", not the directory this command locked; " + c.way_out)
        << c.what;
    EXPECT_EQ(swapped->mark, FailureMark::put_right_first);
    std::filesystem::remove(root);
    std::filesystem::rename(moved, root);
  }
}

// A directory opened beneath a held root and held itself, through a
// descriptor of its own, is where walks beneath it start: renamed away with
// a decoy put at its name, it is still what is read, until let go.
TEST_F(LinkFreeStorage, ADirectoryOpenedBeneathAHeldRootIsHeldAtItsPath) {
  auto root = hold_root(s.at("t"));
  ASSERT_TRUE(root);
  auto opened = open_link_free(s.at("t/c"), O_PATH | O_DIRECTORY);
  ASSERT_TRUE(opened);
  auto held = hold_open_directory(s.at("t/c"), opened->get());
  ASSERT_TRUE(held);
  { const UniqueFd closed = std::move(*opened); }
  std::filesystem::rename(s.at("t/c"), s.at("t/c-moved"));
  s.write("t/c/pool/slot/record", "decoy");
  EXPECT_EQ(read_link_free_file(s.at("t/c/pool/slot/record"), 64).value(), "mine");
  ASSERT_TRUE(remove_link_free_file(s.at("t/c/pool/slot/record")));
  EXPECT_FALSE(s.exists("t/c-moved/pool/slot/record"));
  EXPECT_EQ(s.read("t/c/pool/slot/record"), "decoy");
  { const HeldRoot released = std::move(*held); }
  EXPECT_EQ(read_link_free_file(s.at("t/c/pool/slot/record"), 64).value(), "decoy");
}

TEST_F(LinkFreeStorage, CreatingAndReplacingNeverPassAlink) {
  auto made = create_directories_link_free(s.at("t/c/pool/new/payload"), 0700);
  ASSERT_TRUE(made);
  EXPECT_EQ(s.mode("t/c/pool/new/payload") & 0700, 0700);
  EXPECT_TRUE(create_directories_link_free(s.at("t/c/pool/new/payload")));  // already there

  s.symlink(s.at("elsewhere"), "t/c/linked");
  EXPECT_EQ(create_directories_link_free(s.at("t/c/linked/payload")).error().value(), ELOOP);
  EXPECT_FALSE(s.exists("elsewhere/payload"));
  s.write("t/c/file", "x");
  EXPECT_EQ(create_directories_link_free(s.at("t/c/file/payload")).error().value(), ENOTDIR);

  EXPECT_TRUE(failed_with(replace_storage_file_atomically(s.at("t/c/linked/slot/record"), "new"),
                          ErrorCode::integrity_mismatch, linked(s.at("t/c/linked"))));
  EXPECT_EQ(s.read("elsewhere/slot/record"), "not mine");
  // A link at the file's own name is replaced, never written through.
  s.symlink(s.at("elsewhere/record"), "t/c/pool/slot/held");
  ASSERT_TRUE(replace_storage_file_atomically(s.at("t/c/pool/slot/held"), "new"));
  EXPECT_EQ(s.read("t/c/pool/slot/held"), "new");
  EXPECT_EQ(s.read("elsewhere/record"), "not mine");

  EXPECT_EQ(remove_link_free_file(s.at("t/c/linked/slot/record")).error().value(), ELOOP);
  EXPECT_EQ(s.read("elsewhere/slot/record"), "not mine");
  ASSERT_TRUE(remove_link_free_file(s.at("t/c/pool/slot/record")));
  EXPECT_FALSE(s.exists("t/c/pool/slot/record"));
  EXPECT_EQ(remove_link_free_file(s.at("t/c/pool/slot/record")).error().value(), ENOENT);
}

TEST_F(LinkFreeStorage, HeldDirectoriesAreMadeOnceAndNeverReachedThroughALink) {
  auto base = open_link_free(s.at("t"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(base);
  HeldDirectories held(std::move(*base));
  test::UmaskScope umask(027);
  auto made = held.open("c/new/deeper", 0777);
  ASSERT_TRUE(made);
  EXPECT_EQ(s.mode("t/c/new"), 0750);
  EXPECT_EQ(s.mode("t/c/new/deeper"), 0750);
  UniqueFd file(::openat(*made, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(file);
  EXPECT_TRUE(s.exists("t/c/new/deeper/f"));
  EXPECT_TRUE(held.open(""));

  // A link or a file on the way fails, and nothing is made through it.
  s.symlink(s.at("elsewhere"), "t/c/linked");
  s.write("t/c/file", "x");
  struct Case {
    std::string relative;
    int err;
  };
  for (const Case& c : {Case{"c/linked", ELOOP}, Case{"c/linked/payload", ELOOP}, Case{"c/file/payload", ENOTDIR},
                        Case{"c/file", ENOTDIR}, Case{"../t", EINVAL}, Case{"c//pool", EINVAL}, Case{"/c", EINVAL},
                        Case{"c/pool/", EINVAL}, Case{"c/./pool", EINVAL}}) {
    auto failed = held.open(c.relative);
    ASSERT_FALSE(failed) << c.relative;
    if (c.err == ELOOP)
      EXPECT_TRUE(failed.error().value() == ELOOP || failed.error().value() == ENOTDIR) << c.relative;
    else
      EXPECT_EQ(failed.error().value(), c.err) << c.relative;
  }
  EXPECT_FALSE(s.exists("elsewhere/payload"));

  // A held directory stays the one it opened: once a link replaces it, what
  // is made beneath goes into the directory itself, not where the link points.
  auto slot = held.open("c/pool/slot");
  ASSERT_TRUE(slot);
  std::filesystem::rename(s.at("t/c/pool"), s.at("t/c/moved"));
  s.symlink(s.at("elsewhere"), "t/c/pool");
  ASSERT_TRUE(held.open("c/pool/slot/new"));
  EXPECT_TRUE(s.exists("t/c/moved/slot/new"));
  EXPECT_FALSE(s.exists("elsewhere/slot/new"));
}

}  // namespace
}  // namespace tolo
