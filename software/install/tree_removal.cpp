/*
 * Takes version trees and staging trees apart through descriptors, so that no step goes back to an
 * absolute path. Recorded trees are first matched with their entry list, then emptied from the
 * last entry of the walk order to the first. Each entry is reached from the tree's descriptor,
 * compared with its record, removed by name, and its parent synced before the next one starts. A
 * staging tree has no entry list: its identity is checked once, its content goes whole, and the
 * directory itself is removed through the descriptor that passed the check.
 */
#include "software/install/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/unicode.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/receipt.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/tree_removal.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

using Clock = std::chrono::steady_clock;
// Compared before each entry starts, so an entry already under way is finished before the budget
// can stop the removal.
constexpr auto kRemovalBudget = std::chrono::seconds(20);
constexpr int kRemovalDirectoryOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;


// Modification time only, compared to the nanosecond.
bool same_times(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The directory of `path`'s parent beneath `tree`, walked a component at a
// time without following a link; gives it and `path`'s last name.
Result<std::pair<UniqueFd, std::string>> open_parent(int tree, std::string_view path) {
  // The walk replaces `current` as it descends, so it works on a duplicate and the caller's `tree`
  // stays open. The 3 keeps the duplicate clear of the standard descriptors.
  UniqueFd current(::fcntl(tree, F_DUPFD_CLOEXEC, 3));
  if (!current) return record_inconsistent(errno);
  std::size_t start = 0;
  // For "lib/node/x" this opens "lib", then "node" beneath it, and leaves "x" as the last name. A
  // path without a slash ends the loop at once, with the tree's root as the parent.
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    const std::string name(path.substr(start, slash - start));
    UniqueFd next(::openat(current.get(), name.c_str(), kRemovalDirectoryOpen));
    if (!next) return fail_call_at(current.get(), name, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return fail_call_at(current.get(), name, errno);
    if (!S_ISDIR(st.st_mode)) return record_inconsistent();
    current = std::move(next);
    start = slash + 1;
  }
  std::string last(path.substr(start));
  if (!is_plain_name(last) || !is_single_entry_name(last)) return record_inconsistent();
  return std::pair<UniqueFd, std::string>(std::move(current), std::move(last));
}

Result<void> remove_entry(int tree, const receipt::Entry& entry) {
  auto [parent, name] = TOLO_TRY(open_parent(tree, entry.path));
  struct stat first {};
  // The entry itself is described, not what a link leads to. `first` is the baseline for every
  // later comparison.
  if (::fstatat(parent.get(), name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0)
    return fail_call_at(parent.get(), name, errno);
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which is
  // compared as the kind below: 0100755 becomes 0755.
  if ((first.st_mode & 07777) != entry.mode) return record_inconsistent();
  const bool kind_matches = (entry.kind == receipt::EntryKind::directory && S_ISDIR(first.st_mode)) ||
                            (entry.kind == receipt::EntryKind::file && S_ISREG(first.st_mode)) ||
                            (entry.kind == receipt::EntryKind::link && S_ISLNK(first.st_mode));
  if (!kind_matches) return record_inconsistent();

  // Reading the content takes time, so the name is looked at again just before the removal.
  // Another inode, size, modification time or mode means that what was checked is no longer what
  // would be removed.
  auto unchanged = [&]() -> Result<void> {
    struct stat second {};
    if (::fstatat(parent.get(), name.c_str(), &second, AT_SYMLINK_NOFOLLOW) != 0)
      return fail_call_at(parent.get(), name, errno);
    if (second.st_dev != first.st_dev || second.st_ino != first.st_ino || second.st_size != first.st_size ||
        !same_times(second, first) || (second.st_mode & 07777) != (first.st_mode & 07777))
      return record_inconsistent();
    return {};
  };

  switch (entry.kind) {
    case receipt::EntryKind::directory: {
      // The descriptor pins the directory that was looked at, and remove_directory_through
      // compares the name with it once more. Its recorded children are gone by now, because
      // entries are taken in reverse walk order.
      auto held = open_beneath(parent.get(), name, O_PATH | O_DIRECTORY);
      if (!held) return fail_call_at(parent.get(), name, held.error().value());
      struct stat st {};
      if (::fstat(held->get(), &st) != 0) return fail_call_at(parent.get(), name, errno);
      if (st.st_dev != first.st_dev || st.st_ino != first.st_ino) return record_inconsistent();
      TOLO_TRY_VOID(remove_directory_through(parent.get(), name, held->get()));
      break;
    }
    case receipt::EntryKind::file: {
      auto payload = observe_regular_payload(parent.get(), name);
      if (!payload) return std::unexpected(payload_observation_error(parent.get(), name, payload.error()));
      // The record holds the bare digest, the observation one with its algorithm in front, so
      // "ab12" is compared as "sha256:ab12".
      if (payload->digest != "sha256:" + entry.payload) return record_inconsistent();
      payload->file.reset();
      TOLO_TRY_VOID(unchanged());
      if (int err = tolo::remove_entry(parent.get(), name); err != 0) return fail_write(err, parent.get());
      break;
    }
    case receipt::EntryKind::link: {
      // readlinkat cuts a long target silently. With one byte to spare, a target longer than the 5
      // bytes first seen comes back as 6 and is not mistaken for the expected length.
      std::string target(static_cast<std::size_t>(first.st_size) + 1, '\0');
      const ssize_t got = ::readlinkat(parent.get(), name.c_str(), target.data(), target.size());
      if (got < 0) return fail_call_at(parent.get(), name, errno);
      target.resize(static_cast<std::size_t>(got));
      if (!is_valid_utf8(target) || target != entry.payload) return record_inconsistent();
      TOLO_TRY_VOID(unchanged());
      if (int err = tolo::remove_entry(parent.get(), name); err != 0) return fail_write(err, parent.get());
      break;
    }
  }
  return sync_prefix_directory(parent.get());
}

}  // namespace

Result<void> remove_recorded_tree(int tree, std::span<const receipt::Entry> entries) {
  // Yields the entries still present, which lets a removal that stopped halfway be taken up again.
  const std::vector<receipt::Entry> present = TOLO_TRY(check_tree_against_entries(tree, entries));
  return remove_observed_entries(tree, present);
}

Result<void> remove_observed_entries(int tree, std::span<const receipt::Entry> present) {
  const auto started = Clock::now();
  // Counts down to index 1 and leaves index 0, the root: three entries go as 2, then 1. An empty
  // list or the root alone removes nothing.
  for (std::size_t k = present.size(); k > 1; --k) {
    const auto elapsed = Clock::now() - started;
    if (elapsed > kRemovalBudget) return record_inconsistent();
    TOLO_TRY_VOID(remove_entry(tree, present[k - 1]));
  }
  return {};
}

Result<void> remove_directory_through(int parent, std::string_view name, int held) {
  const std::string owned(name);
  struct stat named {};
  if (::fstatat(parent, owned.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return fail_call_at(parent, name, errno);
  struct stat opened {};
  if (::fstat(held, &opened) != 0) return fail_call_at(parent, name, errno);
  if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
    return record_inconsistent();
  if (int err = remove_empty_directory(parent, owned); err != 0) return fail_write(err, parent);
  return {};
}

Result<void> remove_staging_tree(int parent, std::string_view name, const Identity& identity) {
  // `stage` stays open until the end, so the name removed last is compared with the very directory
  // that was emptied.
  UniqueFd stage = TOLO_TRY(check_entry_identity(parent, name, identity));
  // Opening "." through the held descriptor gives a readable one for the same directory, without
  // looking its name up again.
  UniqueFd readable(::openat(stage.get(), ".", kRemovalDirectoryOpen));
  if (!readable) return fail_call_at(parent, name, errno);
  // A staging tree is ours: a read-only directory in it is opened up.
  if (auto emptied = empty_directory_at(readable.get(), ClosedDirectories::make_owned); !emptied)
    return fail_write(emptied.error().value(), readable.get());
  TOLO_TRY_VOID(remove_directory_through(parent, name, stage.get()));
  return sync_prefix_directory(parent);
}

}  // namespace tolo
