#include "backups/slot_hold.hpp"

#include <fcntl.h>
#include <expected>
#include <sys/stat.h>

#include "backups/completed_slots.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

// The slot `ref` opened beneath the pool held at `pool_fd`, never through a
// link; a failure is its errno, a link there ELOOP (an O_DIRECTORY open of
// a link reports ENOTDIR).
std::expected<UniqueFd, int> open_slot_at(int pool_fd, const BackupRef& ref) {
  auto slot_fd = open_directory_at(pool_fd, ref);
  if (slot_fd) return std::move(*slot_fd);
  int err = slot_fd.error().value();
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(pool_fd, ref.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    err = ELOOP;
  return std::unexpected(err);
}

// A reason is typed on a command line, so a marker far beyond this was not
// written by hold; it still protects its slot but is not shown.
constexpr std::size_t kMaxHoldMarkerBytes = std::size_t{1} << 20;

ProviderError not_completed(const BackupRef& ref) {
  return ProviderError{ErrorCode::invalid_target, fmt::format("{} is not a completed slot in this pool", ref),
                       std::nullopt};
}

// "cannot stage {marker}; " and what stopped it: something not a file at
// the staging name, which nothing of the provider's is, with the way past
// it ("{staging} is a directory; move it out of {slot} and run the command
// again"), else "{staging}: {system error}".
std::unexpected<ProviderError> staging_failure(int slot_fd, const std::string& marker, int err) {
  const std::string slot = parent_path(marker).value_or(marker);
  const std::string staging = staging_name(kHoldMarkerName);
  const std::string shown = lossy_utf8(join_path(slot, staging));
  ProviderError error{ErrorCode::state_unavailable,
                      fmt::format("cannot stage {}; {}: {}", lossy_utf8(marker), shown, errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err, "staged"};
  struct stat st {};
  if (::fstatat(slot_fd, staging.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    error.message = fmt::format("cannot stage {}; {} is {}", lossy_utf8(marker), shown,
                                S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
    error.failed_call = {};
    error.set_way_out(run_again_clause(fmt::format("move it out of {} and run the command again", lossy_utf8(slot))));
  }
  return std::unexpected(std::move(error));
}

// Writes the marker through the open slot directory: staging file, flush,
// one rename, directory flush.
Result<void> write_marker(int slot_fd, const BackupRef& ref, const std::string& marker, std::string_view reason) {
  auto published = publish_file_at(slot_fd, kHoldMarkerName, reason, PublishMode{});
  if (published) return {};
  const int err = published.error().err;
  switch (published.error().step) {
    case PublishStep::create:
      if (err == ENOENT) return fail(not_completed(ref));  // the slot was removed meanwhile
      return staging_failure(slot_fd, marker, err);
    case PublishStep::write:
    case PublishStep::mode:
    case PublishStep::flush:
      return staging_failure(slot_fd, marker, err);
    case PublishStep::rename:
      return fail_errno(ErrorCode::state_unavailable, err, "cannot promote {} to {}", staging_name(kHoldMarkerName),
                        marker);
    case PublishStep::flush_directory:
      // A hold that may vanish in a crash is not reported as placed.
      return fail(directory_flush_error(parent_path(marker).value_or(marker), err));
  }
  return fail_errno(ErrorCode::state_unavailable, err, "cannot stage {}", marker);
}

}  // namespace

std::string_view default_hold_reason() { return "no reason recorded"; }

namespace {

// The held slots among `records`, each marker read beneath the pool held
// open at `pool_fd`.
Result<std::vector<HeldSlot>> held_among(std::vector<SlotRecord> records, int pool_fd, std::string_view pool) {
  std::vector<HeldSlot> held;
  for (auto& record : records) {
    const std::string relative = join_path(record.backup_ref, kHoldMarkerName);
    auto fd = open_beneath(pool_fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
      const int err = fd.error().value();
      // Absent, or a link (never followed) or no slot directory there.
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return fail(failed_look_error(join_path(pool, relative), err));
    }
    auto text = read_bounded_open_file(fd->get(), kMaxHoldMarkerBytes);
    if (!text && !text.error().seen) return fail(failed_read_error(join_path(pool, relative), text.error().err));
    if (!text || !is_valid_utf8(*text)) continue;
    std::string_view reason = trim_white_space(*text);
    held.push_back(HeldSlot{std::move(record.backup_ref),
                            std::string(reason.empty() ? default_hold_reason() : reason)});
  }
  return held;
}

}  // namespace

Result<std::vector<HeldSlot>> list_held_slots_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                 std::string_view pool) {
  if (pool_fd < 0) return std::vector<HeldSlot>{};
  return held_among(TOLO_TRY(list_completed_slots_at(descriptor, pool_fd, pool)), pool_fd, pool);
}

Result<std::optional<std::string>> find_hold_reason_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                       std::string_view pool, const BackupRef& ref) {
  auto held = TOLO_TRY(list_held_slots_at(descriptor, pool_fd, pool));
  for (auto& slot : held)
    if (slot.backup_ref == ref) return std::optional<std::string>(std::move(slot.reason));
  return std::optional<std::string>{};
}

namespace {

// Holds the completed slot `ref` beneath the pool open at `pool_fd`.
Result<bool> hold_in_pool(const HarnessDescriptor& descriptor, int pool_fd, std::string_view pool,
                          const BackupRef& ref, std::string_view reason) {
  const std::string slot = join_path(pool, ref);
  auto held = TOLO_TRY(list_held_slots_at(descriptor, pool_fd, pool));
  for (const auto& entry : held)
    if (entry.backup_ref == ref) return false;

  // Opening, not creating: a slot pruned since its record was read stays
  // gone. Never through a link, which would put the marker elsewhere.
  auto slot_fd = open_slot_at(pool_fd, ref);
  if (!slot_fd) {
    const int err = slot_fd.error();
    if (err == ENOENT || err == ENOTDIR) return fail(not_completed(ref));
    if (err == ELOOP) return fail(storage_link_error(slot));
    return fail_errno(ErrorCode::state_unavailable, err, "cannot read {}", slot);
  }
  TOLO_TRY_VOID(write_marker(slot_fd->get(), ref, join_path(slot, kHoldMarkerName), reason));
  return true;
}

}  // namespace

Result<bool> hold_slot(const HarnessDescriptor& descriptor, std::string_view pool, const BackupRef& ref, std::string_view reason) {
  const std::string slot = join_path(pool, ref);
  // The pool is reached once: the markers looked at and the one written are
  // beneath the same directory.
  auto pool_fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!pool_fd) {
    const int err = pool_fd.error().value();
    if (err == ENOENT || err == ENOTDIR) return fail(not_completed(ref));
    if (err == ELOOP) return fail(storage_link_error(slot));
    return fail(failed_look_error(pool, err));
  }
  return hold_slot_at(descriptor, pool_fd->get(), pool, ref, reason);
}

Result<bool> hold_slot_at(const HarnessDescriptor& descriptor, int pool_fd, std::string_view pool,
                          const BackupRef& ref, std::string_view reason) {
  if (pool_fd < 0) return fail(not_completed(ref));
  auto record = TOLO_TRY(read_slot_record_at(descriptor, pool_fd, pool, join_path(pool, ref)));
  if (!record) return fail(not_completed(ref));
  return hold_in_pool(descriptor, pool_fd, pool, ref, reason);
}

namespace {

// What a release answers for the failed call `err` on the way to the
// marker, or on the marker itself: nothing there is nothing released.
Result<bool> unreleased(int err, const std::string& marker) {
  if (err == ENOENT || err == ENOTDIR) return false;
  if (err == ELOOP) return fail(storage_link_error(marker));
  return fail_errno(ErrorCode::state_unavailable, err, "cannot release {}", marker);
}

}  // namespace

Result<bool> release_slot(std::string_view pool, const BackupRef& ref) {
  auto pool_fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!pool_fd) return unreleased(pool_fd.error().value(), join_path(join_path(pool, ref), kHoldMarkerName));
  return release_slot_at(pool_fd->get(), pool, ref);
}

Result<bool> release_slot_at(int pool_fd, std::string_view pool, const BackupRef& ref) {
  const std::string marker = join_path(join_path(pool, ref), kHoldMarkerName);
  auto slot_fd = open_slot_at(pool_fd, ref);
  if (!slot_fd) return unreleased(slot_fd.error(), marker);
  if (int err = remove_entry(slot_fd->get(), kHoldMarkerName); err != 0) return unreleased(err, marker);
  // Best effort flush: a release lost in a crash leaves the slot held, the safe side.
  (void)fsync_directory_at(slot_fd->get());
  return true;
}

std::optional<std::string> unusable_marker_note(std::string_view pool, const BackupRef& ref,
                                                const ProviderError& failure, std::string_view target) {
  const std::string marker = join_path(join_path(pool, ref), kHoldMarkerName);
  // Looked at beneath its slot, reached without a link; only the marker's
  // own name is followed, as retention sees it.
  auto slot = open_link_free(join_path(pool, ref), O_PATH | O_DIRECTORY);
  if (!slot) return std::nullopt;
  const std::string name(kHoldMarkerName);
  struct stat st {};
  if (::fstatat(slot->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (::fstatat(slot->get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return std::nullopt;
  const std::string shown = lossy_utf8(marker);
  const std::string what = failure.source ? fmt::format("{}: {}; it is", shown, *failure.source)
                                          : fmt::format("{} is", shown);
  return fmt::format("{} not a regular file, so {} is not held and retention may reclaim it; move it away and hold "
                     "the slot to keep it: hold --backup {} --target {}",
                     what, ref, ref, target);
}

ProtocolResult<BackupRef> require_backup_ref_argument(const HarnessDescriptor& descriptor, std::string_view pool, const std::optional<std::string>& backup,
                                                      std::string_view command) {
  auto records = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, pool));
  if (backup) {
    auto ref = parse_backup_slot_ref(*backup);
    if (!ref)
      return refuse(ReasonCode::provider_unavailable, "{} is not a backup reference: {}", *backup,
                    ref.error().display());
    return std::move(*ref);
  }
  if (records.empty())
    return refuse(ReasonCode::provider_unavailable, "{} requires --backup <ref>, and this target has no backups",
                  command);
  std::string refs;
  for (const auto& record : records) {
    if (!refs.empty()) refs += ", ";
    refs += record.backup_ref;
  }
  return refuse(ReasonCode::provider_unavailable, "{} requires --backup <ref>; this target holds {}", command, refs);
}

}  // namespace tolo
