/*
 * Checks the storage layer's path, directory, lock and copy primitives against real trees on disk.
 * Most tests build a Scratch tree, call the function under test and compare the outcome with an
 * exact error code and message, so changing a word in a message fails here. Several refusals are
 * followed by a look at the disk, to show that the refused call left it alone. The largest test
 * runs a table of deferred calls against locks held in local variables, which must stay alive
 * until its final loop ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "storage/fs/confined.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/durable_remove.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/plain_names.hpp"
#include "platform/json/reader.hpp"
#include "storage/fs/target.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/lock/target_lock.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/tree/copy_tree.hpp"
#include "storage/tree/file_digest.hpp"
#include "storage/tree/links.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/tree/walk_relative.hpp"
#include "support/records_fixture.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::shown;
using test::Scratch;

constexpr std::string_view kControl = ".tolo-setup-system";

// Separates links that may be passed through from those that may not: a link in the middle of the
// path is resolved, while a link as the last component is refused.
TEST(ResolveTarget, CanonicalFormsAndRefusals) {
  Scratch s;
  s.mkdir("data/home");
  s.symlink(s.at("data"), "L");
  s.symlink(s.at("data/home"), "direct");
  s.write("file", "x");

  const std::string home = s.at("data/home");
  // Six spellings of one directory must come out as the same canonical path: as is, with a
  // trailing slash, with a dot, with a doubled slash, through the link L, and down and back up
  // with "..".
  for (const std::string& given : {home, home + "/", s.at("data/./home"), s.at("data//home"), s.at("L/home"),
                                   s.at("data/home/../home")}) {
    auto resolved = resolve_target_directory(given, kControl);
    ASSERT_TRUE(resolved) << given << ": " << resolved.error().display();
    EXPECT_EQ(resolved->canonical_path, home) << given;
    EXPECT_EQ(resolved->control_directory(), home + "/.tolo-setup-system");
  }
  // The root consists of nothing but a separator, so dropping trailing slashes must not leave it
  // empty.
  EXPECT_EQ(resolve_target_directory("/", kControl)->canonical_path, "/");

  EXPECT_TRUE(failed_with(resolve_target_directory("etc/home", kControl), ErrorCode::invalid_target,
                          "target must be absolute, got etc/home"));
  // An empty target counts as relative, and the message then ends right after "got " with its
  // trailing space.
  EXPECT_TRUE(failed_with(resolve_target_directory("", kControl), ErrorCode::invalid_target,
                          "target must be absolute, got "));
  // A link is refused as the clean form names it, with or without a trailing separator.
  for (const std::string& link : {s.at("direct"), s.at("direct") + "/"})
    EXPECT_TRUE(failed_with(resolve_target_directory(link, kControl), ErrorCode::invalid_target,
                            "target " + link + " is a symbolic link"));
  EXPECT_TRUE(failed_with(resolve_target_directory(s.at("file"), kControl), ErrorCode::invalid_target,
                          "target " + s.at("file") + " is not a directory"));
  // The result is kept in a variable so that ASSERT_FALSE can stop the test before error() is read
  // from a success.
  auto missing = resolve_target_directory(s.at("missing"), kControl);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "target " + s.at("missing") + " cannot be inspected: No such file or directory");
  // Resolving inspects and does not create, so the missing target is still missing afterwards.
  EXPECT_FALSE(s.exists("missing"));
}

// Covers five states of the control entry: a real directory and no entry at all pass, while a link
// to a real directory, a dangling link and a regular file are refused.
TEST(ResolveTarget, ControlDirectoryMustBeADirectoryWhenPresent) {
  Scratch s;
  s.mkdir("real/.tolo-setup-system");
  s.mkdir("linked");
  // The link leads to a genuine control directory, so the refusal is about the link itself and not
  // about what it reaches.
  s.symlink(s.at("real/.tolo-setup-system"), "linked/.tolo-setup-system");
  s.mkdir("dangling");
  s.symlink(s.at("nowhere"), "dangling/.tolo-setup-system");
  s.mkdir("file");
  s.write("file/.tolo-setup-system", "x");
  s.mkdir("none");

  for (const char* fine : {"real", "none"}) EXPECT_TRUE(resolve_target_directory(s.at(fine), kControl)) << fine;
  // What stands there, and the way past it.
  const std::string put_back = " (or put the directory it leads to in its place)";
  // The bar splits each text in two: what stands there goes before "stands there", and the extra
  // advice goes after the directory name. Links carry the advice; the regular file has nothing
  // after its bar.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"linked", "a symbolic link to " + s.at("real/.tolo-setup-system") + "|" + put_back},
      {"dangling", "a symbolic link to " + s.at("nowhere") + "|" + put_back},
      {"file", "a regular file|"},
  };
  for (const auto& [dir, what] : bad) {
    // For "a regular file|" the bar is at index 14, so substr(0, 14) gives the description and
    // substr(15) starts exactly at the end, which is valid and yields an empty string.
    const auto bar = what.find('|');
    EXPECT_TRUE(failed_with(resolve_target_directory(s.at(dir), kControl), ErrorCode::invalid_target,
                            s.at(dir) + "/.tolo-setup-system exists but is not a plain directory; " +
                                what.substr(0, bar) + " stands there; move it out of " + s.at(dir) +
                                what.substr(bar + 1) + " and run the command again"))
        << dir;
  }
}

TEST(PrivateDirectory, CreatesRestrictedAcceptsExistingRefusesOthers) {
  Scratch s;
  // With a zero umask the modes on disk are the ones the code asked for. Under 022 the ancestor
  // would show 0755, and a check for 0777 could not hold.
  test::UmaskScope umask(0);
  auto made = ensure_private_directory(s.at("t/deep"), kControl);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, s.at("t/deep/.tolo-setup-system"));
  EXPECT_EQ(s.mode("t/deep/.tolo-setup-system"), 0700);
  EXPECT_EQ(s.mode("t/deep"), 0777);  // ancestors keep the umask-derived mode

  // Made and then set to 0755 explicitly, because under the zero umask a new directory would be
  // 0777. An existing directory must keep its mode and is not tightened to 0700.
  s.mkdir("open");
  ::chmod(s.at("open").c_str(), 0755);
  ASSERT_TRUE(ensure_private_directory(s.path(), "open"));
  EXPECT_EQ(s.mode("open"), 0755);

  // The link points at a directory that would itself be accepted, so following it would turn the
  // expected refusal into a success.
  s.symlink(s.at("open"), "link");
  s.write("file", "x");
  EXPECT_TRUE(failed_with(ensure_private_directory(s.path(), "file"), ErrorCode::invalid_target,
                          s.at("file") + " exists but is not a plain directory; a regular file stands there; move it "
                                         "out of " + s.path() + " and run the command again"));
  EXPECT_TRUE(failed_with(ensure_private_directory(s.path(), "link"), ErrorCode::invalid_target,
                          s.at("link") + " exists but is not a plain directory; a symbolic link to " + s.at("open") +
                              " stands there; move it out of " + s.path() +
                              " (or put the directory it leads to in its place) and run the command again"));
  // Looked at again after the refusal through the link, to show that the directory behind it kept
  // its mode.
  EXPECT_EQ(s.mode("open"), 0755);

  // The overload for a resolved target takes the parent and the name from one value, and a
  // directory it creates is 0700 even inside a 0755 parent.
  ResolvedTarget target{s.at("open"), std::string(kControl)};
  ASSERT_TRUE(ensure_private_directory(target));
  EXPECT_EQ(s.mode("open/.tolo-setup-system"), 0700);
}

// The walk goes from the root downwards and reports the component where it stops, which need not
// be the end of the path.
TEST(PathWithoutSymlinks, FindsTheFirstLinkOrUnreadableComponent) {
  Scratch s;
  s.mkdir("root/a");
  // /tmp is an existing directory, so a check that followed the link would go on to its missing
  // child and report no link.
  s.symlink("/tmp", "root/a/link");
  s.write("root/file", "x");
  const std::string root = s.at("root");

  // Components that do not exist yet pass, since there is no link there to write through. The root
  // checked against itself passes too.
  EXPECT_TRUE(check_path_without_symlinks(root, root + "/a/missing/deeper"));
  EXPECT_TRUE(check_path_without_symlinks(root, root));
  EXPECT_TRUE(failed_with(check_path_without_symlinks(root, root + "/a/link/missing"), ErrorCode::integrity_mismatch,
                          root + "/a/link is a symbolic link and is not written through"));
  // The regular file is not a link, so it passes. Looking up x beneath it is what fails, so the
  // message names root/file/x and neither the file nor the deeper y.
  EXPECT_TRUE(failed_with(check_path_without_symlinks(root, root + "/file/x/y"), ErrorCode::state_unavailable,
                          "cannot read " + root + "/file/x"));
  // "rootish" begins with the same letters as "root". Containment therefore has to end at a
  // component boundary, as a plain text prefix would let this path in.
  EXPECT_TRUE(failed_with(check_path_without_symlinks(root, s.at("rootish/a")), ErrorCode::state_unavailable,
                          s.at("rootish/a") + " is not inside " + root));
  // The root itself may be reached through a link; only what lies below it is examined.
  s.symlink(root, "alias");
  EXPECT_TRUE(check_path_without_symlinks(s.at("alias"), s.at("alias/a/x")));
}

// Every message of the storage floor, one situation each, with paths shown
// plainly as the failing call names them.
TEST(StorageMessages, ExactTexts) {
  // The tree is laid out once for the whole table, with a separate entry for most failures so that
  // rows do not disturb one another.
  Scratch s;
  s.mkdir("dir");
  s.write("file", "x");
  s.symlink(s.at("dir"), "link");
  s.mkdir("root/a");
  s.symlink(s.at("dir"), "root/a/link");
  s.write("root/file", "x");
  s.mkdir("locked");
  // A non-empty directory sits at the staging name for "y", so staging that file fails with "Is a
  // directory".
  s.mkdir("blocked/.y.staging");
  s.write("blocked/.y.staging/inner", "x");
  // Here the staging name is free but the destination "d" is a non-empty directory. Staging
  // succeeds and the failure comes at the promotion step instead.
  s.mkdir("blocked/d");
  s.write("blocked/d/inner", "x");
  s.mkdir("fifo-tree");
  // Two rows read this tree: the digest names the fifo as not a regular file, while the copy
  // reports source and destination.
  s.fifo("fifo-tree/f");
  s.mkdir("linked-tree");
  s.symlink(s.at("dir"), "linked-tree/l");
  s.mkdir("odd-tree");
  // The byte 0xff cannot occur in UTF-8. The expected message shows the replacement character, ef
  // bf bd, in its place.
  s.write("odd-tree/\xff", "x");
  s.mkdir("held");
  s.mkdir("busy");

  // One lock held here, one held through another open file, one replaced.
  auto held_lock = acquire_target_lock(s.at("locked"));
  ASSERT_TRUE(held_lock) << held_lock.error().display();
  s.mkdir("other");
  s.write("other/target.lock", "");
  // flock locks belong to the open file description, not to the process. A lock taken through this
  // separate descriptor therefore conflicts like one from another process, while "locked" was
  // taken through acquire_target_lock and gets the message about this process.
  const UniqueFd other(::open(s.at("other/target.lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  s.mkdir("moved");
  auto moved_lock = acquire_target_lock(s.at("moved"));
  ASSERT_TRUE(moved_lock) << moved_lock.error().display();
  s.write("moved/new", "");
  // The rename puts a new file under the lock's name while moved_lock still holds the old one,
  // which is what verify_target_lock_unchanged has to notice.
  ASSERT_EQ(::rename(s.at("moved/new").c_str(), s.at("moved/target.lock").c_str()), 0);

  // Opens the named directory and its parent afresh for each call. The parent handle is closed on
  // return, so a result must not depend on it staying open.
  auto open_records = [&](const char* name, bool writer) {
    const UniqueFd parent = test::open_directory(s.path());
    return open_records_database(parent.get(), name, test::open_directory(s.at(name)), writer);
  };
  // Kept in a local until the test ends, so that the later row opening "held" again meets a
  // database this process already has open.
  auto held_records = open_records("held", true);
  ASSERT_TRUE(held_records) << held_records.error().display();
  ASSERT_TRUE(open_records("busy", true));  // creates its lock file, then lets it go
  // The file must exist before it can be opened here without O_CREAT, which is why the records
  // were opened and released first. flock needs no write access, so O_RDONLY is enough.
  const UniqueFd busy(::open(s.at("busy/records.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(busy.get(), LOCK_EX | LOCK_NB), 0);

  // Left empty, so the copy rows that read from it have no entry to trip over and fail because of
  // their destination.
  const std::string dir = s.at("dir");
  // Also stands in where a directory is needed: replacing file/x first has to make its parent,
  // which exists as a regular file, hence "File exists".
  const std::string file = s.at("file");
  const std::string root = s.at("root");
  // Pairs a deferred call with its full text, the error code's name, a colon and the message. The
  // calls run in the loop below and not while the table is built. Most capture locals by
  // reference, so those locals must outlive the loop.
  const std::vector<std::pair<std::function<std::string()>, std::string>> rows = {
      {[] { return shown(resolve_target_directory("etc/home", kControl)); },
       "invalid_target: target must be absolute, got etc/home"},
      {[&] { return shown(resolve_target_directory(s.at("missing"), kControl)); },
       "invalid_target: target " + s.at("missing") + " cannot be inspected: No such file or directory"},
      {[&] { return shown(resolve_target_directory(s.at("link"), kControl)); },
       "invalid_target: target " + s.at("link") + " is a symbolic link"},
      {[&] { return shown(resolve_target_directory(file, kControl)); },
       "invalid_target: target " + file + " is not a directory"},
      {[&] { return shown(ensure_private_directory(s.path(), "file")); },
       "invalid_target: " + file + " exists but is not a plain directory; a regular file stands there; move it out "
       "of " + s.path() + " and run the command again"},
      {[&] { return shown(ensure_private_directory(file, "x")); }, "state_unavailable: cannot create " + file + "/x"},
      {[&] { return shown(check_path_without_symlinks(root, s.at("rootish/a"))); },
       "state_unavailable: " + s.at("rootish/a") + " is not inside " + root},
      {[&] { return shown(check_path_without_symlinks(root, root + "/file/x")); },
       "state_unavailable: cannot read " + root + "/file/x"},
      {[&] { return shown(check_path_without_symlinks(root, root + "/a/link/x")); },
       "integrity_mismatch: " + root + "/a/link is a symbolic link and is not written through"},
      {[&] { return shown(acquire_target_lock(s.at("locked"))); },
       "lock_unavailable: this process already holds " + s.at("locked/target.lock")},
      {[&] { return shown(acquire_target_lock(s.at("missing"))); },
       "state_unavailable: cannot open lock file " + s.at("missing/target.lock") + "; " + s.at("missing") +
           ": No such file or directory"},
      {[&] { return shown(acquire_target_lock(s.at("other"))); },
       "lock_unavailable: another process holds " + s.at("other/target.lock")},
      {[&] { return shown(verify_target_lock_unchanged(*moved_lock)); },
       "state_unavailable: the prefix writer lock was replaced"},
      {[] { return shown(replace_file_atomically("/", "x")); }, "state_unavailable: / has no parent directory"},
      {[&] { return shown(replace_file_atomically(dir + "/..", "x")); },
       "state_unavailable: " + dir + "/.. has no usable file name"},
      {[&] { return shown(replace_file_atomically(file + "/x", "x")); },
       "state_unavailable: cannot create " + file + ": File exists"},
      {[&] { return shown(replace_file_atomically(s.at("blocked/y"), "x")); },
       "state_unavailable: cannot stage " + s.at("blocked/.y.staging") + ": Is a directory"},
      {[&] { return shown(replace_file_atomically(s.at("blocked/d"), "x")); },
       "state_unavailable: cannot promote " + s.at("blocked/.d.staging") + " to " + s.at("blocked/d") +
           ": Is a directory"},
      {[&] { return shown(canonical_json(*json::read("[0.5]"))); },
       "integrity_mismatch: canonical JSON in this kernel is integer-only; a floating-point value has no defined "
       "spelling here"},
      {[&] { return shown(digest_plain_tree(file)); }, "invalid_target: " + file + " is not a directory"},
      {[&] { return shown(digest_tree_selection(file, {"a"}, {})); }, "invalid_target: " + file + " is not a directory"},
      {[&] { return shown(digest_file_content(s.at("missing"))); }, "state_unavailable: cannot open " + s.at("missing")},
      {[&] { return shown(digest_plain_tree(s.at("fifo-tree"))); },
       "state_unavailable: " + s.at("fifo-tree/f") + " is not a regular file and is not read"},
      {[&] { return shown(copy_tree(s.at("linked-tree"), s.at("copies/1"))); },
       "integrity_mismatch: " + s.at("linked-tree/l") + " is a symbolic link and is not captured"},
      {[&] { return shown(copy_tree(s.at("fifo-tree"), s.at("copies/2"))); },
       "state_unavailable: cannot copy " + s.at("fifo-tree/f") + " to " + s.at("copies/2/f")},
      {[&] { return shown(copy_tree(s.at("odd-tree"), s.at("copies/3"))); },
       "state_unavailable: " + s.at("odd-tree/\xef\xbf\xbd") + " has a name this kernel cannot represent"},
      {[&] { return shown(copy_tree(dir, file + "/x")); }, "state_unavailable: cannot read " + file + "/x"},
      {[&] { return shown(copy_tree(dir, file)); }, "state_unavailable: cannot create " + file},
      {[&] { return shown(copy_tree(dir, s.at("link"))); },
       "integrity_mismatch: " + s.at("link") + " is a symbolic link and is not written through"},
      {[&] { return shown(refuse_symlink_entry(s.at("link"))); },
       "integrity_mismatch: " + s.at("link") + " is a symbolic link and is not written through"},
      {[&] { return shown(walk_tree_relative(s.at("missing"), "x")); },
       "provider_unavailable: cannot read " + s.at("missing") + " back"},
      {[&] { return shown(open_records("held", false)); }, "lock_unavailable: transaction metadata is already open"},
      {[&] { return shown(open_records("busy", false)); },
       "lock_unavailable: transaction metadata is held by another process"},
      {[&] { return shown(open_records("dir", false)); },
       "recovery_required: transaction metadata or directory identity is inconsistent"},
  };
  // EXPECT lets the remaining rows run after a mismatch. The index is printed because a stored
  // callable has no name to show.
  for (std::size_t row = 0; row < rows.size(); ++row) EXPECT_EQ(rows[row].first(), rows[row].second) << "row " << row;
}

TEST(PlainNames, NamesAndRelativePaths) {
  // A leading dot and an inner space are fine in a name.
  for (const char* name : {"a", ".hidden", "a b", "slot-000000000001"}) EXPECT_TRUE(is_plain_name(name)) << name;
  // A trailing dot or space is refused, as are the separators, the colon, the empty name and the
  // two dot names.
  for (const char* name : {"", ".", "..", "a.", "a ", "a/b", "a:b", "a\\b"}) EXPECT_FALSE(is_plain_name(name)) << name;

  // Inner "." components, doubled slashes and a trailing slash are tolerated in a path.
  for (const char* path : {"a/b", "a/./b", "a//b", "a/", "skills/x.md"})
    EXPECT_TRUE(is_plain_relative_path(path)) << path;
  // A leading "." is refused although "a/./b" passes, and ".." is refused even where a/../b would
  // stay inside.
  for (const char* path : {"/a", "./a", "a/../b", "..", "", "a:b", "a\\b", "."})
    EXPECT_FALSE(is_plain_relative_path(path)) << path;
}

TEST(DurableRemove, RemovesAndReportsTheBareError) {
  Scratch s;
  s.write("journal.json", "{}");
  EXPECT_TRUE(remove_file_and_sync_parent(s.at("journal.json")));
  EXPECT_FALSE(s.exists("journal.json"));
  // Removing a file that is already gone is a failure, not a quiet success, so a caller that does
  // not mind has to check for this error itself.
  auto again = remove_file_and_sync_parent(s.at("journal.json"));
  ASSERT_FALSE(again);
  // The error here is a plain error code without a storage message, so it compares directly with
  // std::errc.
  EXPECT_EQ(again.error(), std::errc::no_such_file_or_directory);
}

TEST(OpenDirectoryAt, StaysBeneathTheHandleAndFollowsNoLink) {
  Scratch s;
  s.mkdir("anchor/bin/inner");
  s.mkdir("outside");
  // Both links lead to a directory that exists, so following either one would open it and the
  // refusals below would fail.
  s.symlink(s.at("outside"), "anchor/linked");
  s.symlink(s.at("outside"), "anchor/bin/linked");
  s.write("anchor/file", "x");
  UniqueFd anchor(::open(s.at("anchor").c_str(), O_RDONLY | O_DIRECTORY));

  EXPECT_TRUE(open_directory_at(anchor.get(), "bin"));
  EXPECT_TRUE(open_directory_at(anchor.get(), "bin/inner"));
  // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory".
  for (const char* refused : {"linked", "bin/linked", "linked/x", "file"})
    EXPECT_EQ(open_directory_at(anchor.get(), refused).error(), std::errc::not_a_directory) << refused;
  // The directory named by ".." exists, so this error is about leaving the anchor and not about a
  // missing entry.
  EXPECT_EQ(open_directory_at(anchor.get(), "../outside").error(), std::errc::cross_device_link);
  // An absolute path ignores the handle it is given, so it counts as an escape in the same way and
  // yields EXDEV.
  EXPECT_EQ(open_directory_at(anchor.get(), s.at("outside")).error(), std::errc::cross_device_link);
}

}  // namespace
}  // namespace tolo
