#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/fs/confined.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/durable_remove.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/target.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::Scratch;

constexpr std::string_view kControl = ".tolo-setup-system";

TEST(ResolveTarget, CanonicalFormsAndRefusals) {
  Scratch s;
  s.mkdir("data/home");
  s.symlink(s.at("data"), "L");
  s.symlink(s.at("data/home"), "direct");
  s.write("file", "x");

  const std::string home = s.at("data/home");
  for (const std::string& given : {home, home + "/", s.at("data/./home"), s.at("data//home"), s.at("L/home"),
                                   s.at("data/home/../home")}) {
    auto resolved = resolve_target_directory(given, kControl);
    ASSERT_TRUE(resolved) << given << ": " << resolved.error().display();
    EXPECT_EQ(resolved->canonical_path, home) << given;
    EXPECT_EQ(resolved->control_directory(), home + "/.tolo-setup-system");
  }
  EXPECT_EQ(resolve_target_directory("/", kControl)->canonical_path, "/");

  EXPECT_TRUE(failed_with(resolve_target_directory("etc/home", kControl), ErrorCode::invalid_target,
                          "target must be absolute, got etc/home"));
  EXPECT_TRUE(failed_with(resolve_target_directory("", kControl), ErrorCode::invalid_target,
                          "target must be absolute, got "));
  // A link is refused as the clean form names it, with or without a trailing separator.
  for (const std::string& link : {s.at("direct"), s.at("direct") + "/"})
    EXPECT_TRUE(failed_with(resolve_target_directory(link, kControl), ErrorCode::invalid_target,
                            "target " + link + " is a symbolic link"));
  EXPECT_TRUE(failed_with(resolve_target_directory(s.at("file"), kControl), ErrorCode::invalid_target,
                          "target " + s.at("file") + " is not a directory"));
  auto missing = resolve_target_directory(s.at("missing"), kControl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "target " + s.at("missing") + " cannot be inspected: No such file or directory");
  EXPECT_FALSE(s.exists("missing"));
}

TEST(ResolveTarget, ControlDirectoryMustBeADirectoryWhenPresent) {
  Scratch s;
  s.mkdir("real/.tolo-setup-system");
  s.mkdir("linked");
  s.symlink(s.at("real/.tolo-setup-system"), "linked/.tolo-setup-system");
  s.mkdir("dangling");
  s.symlink(s.at("nowhere"), "dangling/.tolo-setup-system");
  s.mkdir("file");
  s.write("file/.tolo-setup-system", "x");
  s.mkdir("none");

  for (const char* fine : {"real", "none"}) EXPECT_TRUE(resolve_target_directory(s.at(fine), kControl)) << fine;
  for (const char* bad : {"linked", "dangling", "file"})
    EXPECT_TRUE(failed_with(resolve_target_directory(s.at(bad), kControl), ErrorCode::invalid_target,
                            s.at(bad) + "/.tolo-setup-system exists but is not a plain directory"))
        << bad;
}

TEST(PrivateDirectory, CreatesRestrictedAcceptsExistingRefusesOthers) {
  Scratch s;
  test::UmaskScope umask(0);
  auto made = ensure_private_directory(s.at("t/deep"), kControl);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, s.at("t/deep/.tolo-setup-system"));
  EXPECT_EQ(s.mode("t/deep/.tolo-setup-system"), 0700);
  EXPECT_EQ(s.mode("t/deep"), 0777);  // ancestors keep the umask-derived mode

  s.mkdir("open");
  ::chmod(s.at("open").c_str(), 0755);
  ASSERT_TRUE(ensure_private_directory(s.path(), "open"));
  EXPECT_EQ(s.mode("open"), 0755);

  s.symlink(s.at("open"), "link");
  s.write("file", "x");
  EXPECT_TRUE(failed_with(ensure_private_directory(s.path(), "file"), ErrorCode::invalid_target,
                          s.at("file") + " exists but is not a plain directory"));
  EXPECT_TRUE(failed_with(ensure_private_directory(s.path(), "link"), ErrorCode::invalid_target,
                          s.at("link") + " exists but is not a plain directory"));
  EXPECT_EQ(s.mode("open"), 0755);

  ResolvedTarget target{s.at("open"), std::string(kControl)};
  ASSERT_TRUE(ensure_private_directory(target));
  EXPECT_EQ(s.mode("open/.tolo-setup-system"), 0700);
}

TEST(PathWithoutSymlinks, FindsTheFirstLinkOrUnreadableComponent) {
  Scratch s;
  s.mkdir("root/a");
  s.symlink("/tmp", "root/a/link");
  s.write("root/file", "x");
  const std::string root = s.at("root");

  EXPECT_TRUE(check_path_without_symlinks(root, root + "/a/missing/deeper"));
  EXPECT_TRUE(check_path_without_symlinks(root, root));
  EXPECT_TRUE(failed_with(check_path_without_symlinks(root, root + "/a/link/missing"), ErrorCode::integrity_mismatch,
                          root + "/a/link is a symbolic link and is not written through"));
  EXPECT_TRUE(failed_with(check_path_without_symlinks(root, root + "/file/x/y"), ErrorCode::state_unavailable,
                          "cannot read " + root + "/file/x"));
  EXPECT_TRUE(failed_with(check_path_without_symlinks(root, s.at("rootish/a")), ErrorCode::state_unavailable,
                          s.at("rootish/a") + " is not inside " + root));
  // The root itself may be reached through a link; only what lies below it is examined.
  s.symlink(root, "alias");
  EXPECT_TRUE(check_path_without_symlinks(s.at("alias"), s.at("alias/a/x")));
}

TEST(PlainNames, NamesAndRelativePaths) {
  for (const char* name : {"a", ".hidden", "a b", "slot-000000000001"}) EXPECT_TRUE(is_plain_name(name)) << name;
  for (const char* name : {"", ".", "..", "a.", "a ", "a/b", "a:b", "a\\b"}) EXPECT_FALSE(is_plain_name(name)) << name;

  for (const char* path : {"a/b", "a/./b", "a//b", "a/", "skills/x.md"})
    EXPECT_TRUE(is_plain_relative_path(path)) << path;
  for (const char* path : {"/a", "./a", "a/../b", "..", "", "a:b", "a\\b", "."})
    EXPECT_FALSE(is_plain_relative_path(path)) << path;
}

TEST(DurableRemove, RemovesAndReportsTheBareError) {
  Scratch s;
  s.write("journal.json", "{}");
  EXPECT_TRUE(remove_file_and_sync_parent(s.at("journal.json")));
  EXPECT_FALSE(s.exists("journal.json"));
  auto again = remove_file_and_sync_parent(s.at("journal.json"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::no_such_file_or_directory);
}

TEST(OpenDirectoryAt, StaysBeneathTheHandleAndFollowsNoLink) {
  Scratch s;
  s.mkdir("anchor/bin/inner");
  s.mkdir("outside");
  s.symlink(s.at("outside"), "anchor/linked");
  s.symlink(s.at("outside"), "anchor/bin/linked");
  s.write("anchor/file", "x");
  UniqueFd anchor(::open(s.at("anchor").c_str(), O_RDONLY | O_DIRECTORY));

  EXPECT_TRUE(open_directory_at(anchor.get(), "bin"));
  EXPECT_TRUE(open_directory_at(anchor.get(), "bin/inner"));
  // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
  for (const char* refused : {"linked", "bin/linked", "linked/x", "file"})
    EXPECT_EQ(open_directory_at(anchor.get(), refused).error(), std::errc::not_a_directory) << refused;
  EXPECT_EQ(open_directory_at(anchor.get(), "../outside").error(), std::errc::cross_device_link);
  EXPECT_EQ(open_directory_at(anchor.get(), s.at("outside")).error(), std::errc::cross_device_link);
}

}  // namespace
}  // namespace tolo
