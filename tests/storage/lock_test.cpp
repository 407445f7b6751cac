#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "storage/lock/target_lock.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"
#include "support/umask_scope.hpp"

namespace tolo {
namespace {

using test::failed_with;
using test::Scratch;

// A second process that takes the lock of `directory` and holds it until
// release() (or its death).
class LockHolder {
 public:
  explicit LockHolder(const std::string& directory) {
    int ready[2];
    int done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      auto lock = acquire_target_lock(directory);
      const char status = lock ? 'y' : 'n';
      (void)!::write(ready[1], &status, 1);
      char ignored;
      (void)!::read(done[0], &ignored, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    EXPECT_EQ(status, 'y');
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }

  void release() {
    if (pid_ <= 0) return;
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

TEST(TargetLock, RefusesASecondTakeInThisProcessUntilReleased) {
  Scratch s;
  s.mkdir("control");
  const std::string lock_path = s.at("control/target.lock");

  auto first = acquire_target_lock(s.at("control"));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->path(), lock_path);
  EXPECT_TRUE(failed_with(acquire_target_lock(s.at("control")), ErrorCode::lock_unavailable,
                          "this process already holds " + lock_path));
  // Another spelling of the same path is the same lock.
  EXPECT_EQ(acquire_target_lock(s.path() + "//control/").error().code, ErrorCode::lock_unavailable);
  EXPECT_TRUE(verify_target_lock_unchanged(*first));

  release_target_lock(std::move(*first));
  auto again = acquire_target_lock(s.at("control"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(s.exists("control/target.lock"));
}

TEST(TargetLock, AnotherProcessHoldingItIsRefusedAtOnce) {
  Scratch s;
  s.mkdir("control");
  const std::string lock_path = s.at("control/target.lock");
  LockHolder holder(s.at("control"));

  EXPECT_TRUE(failed_with(acquire_target_lock(s.at("control")), ErrorCode::lock_unavailable,
                          "another process holds " + lock_path));
  // The failed take left nothing registered: once the holder dies, the lock is free.
  holder.release();
  EXPECT_TRUE(s.exists("control/target.lock"));
  auto taken = acquire_target_lock(s.at("control"));
  EXPECT_TRUE(taken) << taken.error().display();
}

TEST(TargetLock, CreatesAMissingLockFileButNotAMissingDirectory) {
  Scratch s;
  s.mkdir("control");
  {
    test::UmaskScope umask(022);
    auto lock = acquire_target_lock(s.at("control"));
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(s.mode("control/target.lock"), 0644);

  auto missing = acquire_target_lock(s.at("absent"));
  EXPECT_TRUE(failed_with(missing, ErrorCode::state_unavailable,
                          "cannot open lock file " + s.at("absent/target.lock") + "; " + s.at("absent") +
                              ": No such file or directory"));
  EXPECT_FALSE(s.exists("absent"));
  // A failed take leaves the registry as it was.
  s.mkdir("absent");
  EXPECT_TRUE(acquire_target_lock(s.at("absent")));
}

TEST(TargetLock, RefusesHostileLockFilesAndLinkedDirectories) {
  Scratch s;
  s.write("outside", "precious");
  s.symlink(s.at("outside"), "linked/target.lock");
  s.mkdir("directory/target.lock");
  s.fifo("fifo/target.lock");  // must not block
  s.write("hard/target.lock", "");
  ASSERT_EQ(::link(s.at("hard/target.lock").c_str(), s.at("hard-second").c_str()), 0);
  s.mkdir("real");
  s.symlink(s.at("real"), "alias");

  // What refused the open follows: the system's word on the lock file or on
  // its directory; for a file opened but unfit, what it is and the way past.
  const auto unfit = [&](const std::string& what, const std::string& dir) {
    return "; " + what + " stands there, not a lock file; move it out of " + s.at(dir) + " and run the command again";
  };
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"linked", ": Too many levels of symbolic links"},
      {"directory", ": Is a directory"},
      {"fifo", unfit("a FIFO", "fifo")},
      {"hard", unfit("a regular file with 2 links", "hard")},
      {"alias", "; " + s.at("alias") + ": Too many levels of symbolic links"},
  };
  for (const auto& [dir, cause] : rows) {
    auto lock = acquire_target_lock(s.at(dir));
    EXPECT_TRUE(
        failed_with(lock, ErrorCode::state_unavailable, "cannot open lock file " + s.at(dir + "/target.lock") + cause))
        << dir;
  }
  EXPECT_EQ(s.read("outside"), "precious");
  EXPECT_FALSE(s.exists("real/target.lock"));
}

TEST(TargetLock, RecheckNoticesAReplacedLockFile) {
  Scratch s;
  s.mkdir("control");
  auto lock = acquire_target_lock(s.at("control"));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(verify_target_lock_unchanged(*lock));
  EXPECT_TRUE(verify_target_lock_unchanged(*lock));

  s.write("control/other", "");
  std::filesystem::rename(s.at("control/other"), s.at("control/target.lock"));
  auto replaced = verify_target_lock_unchanged(*lock);
  EXPECT_TRUE(failed_with(replaced, ErrorCode::state_unavailable, "the prefix writer lock was replaced"));
  EXPECT_EQ(replaced.error().source, "the held lock entry changed");

  std::filesystem::remove(s.at("control/target.lock"));
  EXPECT_TRUE(failed_with(verify_target_lock_unchanged(*lock), ErrorCode::state_unavailable,
                          "the prefix writer lock was replaced"));
}

// A locked directory renamed by its holder keeps its flock, now under the
// new path; a new path whose lock file is another file is refused.
TEST(TargetLock, MovesWithItsRenamedDirectory) {
  Scratch s;
  s.mkdir("staging");
  auto lock = acquire_target_lock(s.at("staging"));
  ASSERT_TRUE(lock) << lock.error().display();
  std::filesystem::rename(s.at("staging"), s.at("prefix"));
  ASSERT_TRUE(move_target_lock(*lock, s.at("prefix")));
  EXPECT_EQ(lock->path(), s.at("prefix/target.lock"));
  EXPECT_TRUE(verify_target_lock_unchanged(*lock));
  EXPECT_TRUE(failed_with(acquire_target_lock(s.at("prefix")), ErrorCode::lock_unavailable,
                          "this process already holds " + s.at("prefix/target.lock")));
  s.mkdir("staging");
  EXPECT_TRUE(acquire_target_lock(s.at("staging")));

  s.mkdir("other");
  s.write("other/target.lock", "");
  EXPECT_TRUE(failed_with(move_target_lock(*lock, s.at("other")), ErrorCode::state_unavailable,
                          "the prefix writer lock was replaced"));
  EXPECT_EQ(lock->path(), s.at("prefix/target.lock"));
  EXPECT_TRUE(acquire_target_lock(s.at("other")));
}

// Taken on a directory already held open, the lock is that directory's even
// after another was put at its name, by a rename or by a link.
TEST(TargetLock, TakenBeneathAHeldDirectoryLocksThatDirectory) {
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "a link put in its place" : "another directory put in its place");
    Scratch s;
    s.mkdir("control");
    const UniqueFd held(::open(s.at("control").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    std::filesystem::rename(s.at("control"), s.at("held"));
    s.mkdir("decoy");
    if (linked)
      std::filesystem::create_directory_symlink(s.at("decoy"), s.at("control"));
    else
      std::filesystem::rename(s.at("decoy"), s.at("control"));

    auto lock = acquire_target_lock_at(held.get(), s.at("control"));
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(lock->path(), s.at("control/target.lock"));
    EXPECT_TRUE(s.exists("held/target.lock"));
    EXPECT_FALSE(s.exists("control/target.lock"));
    EXPECT_TRUE(failed_with(acquire_target_lock(s.at("held")), ErrorCode::lock_unavailable,
                            "another process holds " + s.at("held/target.lock")));
    // Named by the path it was given, so the path form meets it as held.
    EXPECT_TRUE(failed_with(acquire_target_lock_at(held.get(), s.at("control")), ErrorCode::lock_unavailable,
                            "this process already holds " + s.at("control/target.lock")));
  }
}

}  // namespace
}  // namespace tolo
