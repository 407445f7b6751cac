#include "backups/incomplete_slots.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "backups/backup_pool.hpp"
#include "backups/slot_record.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo {

namespace {

enum class SlotState { completed, incomplete, linked };

// What was seen at a slot's name: a link (never followed), or a directory
// whose listing, read whole, holds its record (a link to nothing there
// counts as none) or does not. A failed call proves neither, and is the
// error: state_unavailable "cannot read {path}: {system error}".
// Reached beneath the pool held open at `pool_fd`, or by path when -1.
Result<SlotState> slot_state(int pool_fd, std::string_view pool, const std::string& slot) {
  const std::string shown = lossy_utf8(slot);
  auto fd = open_in_pool(pool_fd, pool, slot, O_RDONLY | O_DIRECTORY);
  if (!fd) {
    if (fd.error().value() == ELOOP)
      if (auto st = stat_in_pool(pool_fd, pool, slot); st && S_ISLNK(st->st_mode)) return SlotState::linked;
    return fail_call(ErrorCode::state_unavailable, fd.error().value(), "cannot read {}", shown);
  }
  auto names = list_names_at(fd->get());
  if (!names) return fail_call(ErrorCode::state_unavailable, names.error().failure.err, "cannot read {}", shown);
  if (std::find(names->begin(), names->end(), kSlotRecordName) == names->end()) return SlotState::incomplete;
  // A record's name that leads nowhere is a link to nothing: seen so, the
  // slot is as incomplete as one without it.
  const std::string record(kSlotRecordName);
  struct stat st {};
  if (::fstatat(fd->get(), record.c_str(), &st, 0) == 0) return SlotState::completed;
  const int err = errno;
  if (err == ENOENT && ::fstatat(fd->get(), record.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return SlotState::incomplete;
  return fail_call(ErrorCode::state_unavailable, err, "cannot read {}", lossy_utf8(join_path(slot, record)));
}

// What an entry of `mode` that is no directory is, for a message.
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device file";
}

// The quarantine directory beneath `pool`, created when missing. Something
// else standing at its name is named with the way past it.
Result<UniqueFd> open_quarantine(std::string_view pool) {
  const std::string quarantine = join_path(pool, kQuarantineName);
  auto fd = create_directories_link_free(quarantine);
  if (!fd) {
    const int err = fd.error().value();
    if (err == ELOOP) return fail(storage_link_error(quarantine));
    SysResult<struct stat> st = sys_fail(err);
    if (err == ENOTDIR) st = stat_link_free(quarantine);
    if (st && !S_ISDIR(st->st_mode) && !S_ISLNK(st->st_mode))
    {
      auto refused = fail_errno(ErrorCode::state_unavailable, err,
                                "cannot create incomplete capture archive; {} is {}, not a directory", quarantine,
                                kind_of(st->st_mode));
      refused.error().set_way_out(run_again_clause("move it away, and the command can be run again", ": "));
      return refused;
    }
    return fail_errno(ErrorCode::state_unavailable, err, "cannot create incomplete capture archive; {}: {}",
                      quarantine, errno_text(err));
  }
  return std::move(*fd);
}

// "{name}-{k}" in the quarantine, k the smallest from its value on that no
// entry there takes (a dangling link takes it too). A look that failed is
// its error, never a free name: what is kept there must not be replaced.
SysResult<std::string> free_quarantine_name(std::string_view name, int quarantine_fd, std::uint64_t& k) {
  for (;; ++k) {
    std::string destination = fmt::format("{}-{}", name, k);
    struct stat st {};
    if (::fstatat(quarantine_fd, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno == ENOENT) return destination;
    return sys_fail(errno);
  }
}

// Moves `name` beneath `from_dir` into the quarantine under the first free
// name above after `kept_as` (`name` when empty); gives the name it took.
SysResult<std::string> quarantine_entry(int from_dir, const std::string& name, int quarantine_fd,
                                        std::string_view kept_as = {}) {
  for (std::uint64_t k = 0;; ++k) {
    auto vacant = free_quarantine_name(kept_as.empty() ? std::string_view(name) : kept_as, quarantine_fd, k);
    if (!vacant) return std::unexpected(vacant.error());
    const std::string destination = std::move(*vacant);
    auto moved = move_entry_without_replacing(from_dir, name, quarantine_fd, destination);
    if (moved) return destination;
    if (moved.error().value() != EEXIST) return std::unexpected(moved.error());
  }
}

// Moves each of `slots` (oldest first) into the quarantine beneath `pool`,
// each entry itself, never what a link at its name points at.
Result<std::vector<SetAsideSlot>> move_aside(std::string_view pool, std::vector<SetAsideSlot> slots) {
  if (slots.empty()) return slots;
  auto pool_fd = open_link_free(pool, O_RDONLY | O_DIRECTORY);
  if (!pool_fd) {
    if (pool_fd.error().value() == ELOOP) return fail(storage_link_error(pool));
    return fail_errno(ErrorCode::state_unavailable, pool_fd.error().value(),
                      "cannot quarantine incomplete capture; {}: {}", pool, errno_text(pool_fd.error().value()));
  }
  const UniqueFd quarantine_fd = TOLO_TRY(open_quarantine(pool));
  for (auto& slot : slots) {
    auto destination = quarantine_entry(pool_fd->get(), slot.name, quarantine_fd.get());
    if (!destination)
      return fail_errno(ErrorCode::state_unavailable, destination.error().value(),
                        "cannot quarantine incomplete capture; {}: {}", join_path(pool, slot.name),
                        errno_text(destination.error().value()));
    slot.moved_to = join_path(join_path(pool, kQuarantineName), *destination);
  }
  return slots;
}

// Why the record of `slot`, in `state`, cannot be read; none when it can,
// or when there is none to read (an incomplete slot). A failure that proves
// no damage (proves_damage) is the error: the slot may be whole.
Result<std::optional<ProviderError>> unreadable_reason(const HarnessDescriptor& descriptor, int pool_fd,
                                                       std::string_view pool, const std::string& slot,
                                                       SlotState state) {
  if (state == SlotState::linked) return std::optional(storage_link_error(slot));
  if (state == SlotState::incomplete) return std::optional<ProviderError>();
  auto record = read_slot_record_at(descriptor, pool_fd, pool, slot);
  if (record) return std::optional<ProviderError>();
  if (!proves_damage(record.error())) return fail(std::move(record).error());
  return std::optional(std::move(record).error());
}

Result<SetAsideSlot> named(const std::string& slot) {
  auto name = file_name(slot);
  if (!name) return fail(ErrorCode::integrity_mismatch, "a capture slot has no name");
  return SetAsideSlot{std::string(*name), "", std::nullopt};
}

}  // namespace

namespace {

Result<std::vector<std::string>> incomplete_among(int pool_fd, std::string_view pool, std::vector<std::string> slots) {
  std::vector<std::string> incomplete;
  for (auto& slot : slots)
    if (TOLO_TRY(slot_state(pool_fd, pool, slot)) == SlotState::incomplete) incomplete.push_back(std::move(slot));
  std::sort(incomplete.begin(), incomplete.end());
  return incomplete;
}

Result<std::vector<UnreadableSlot>> unreadable_among(const HarnessDescriptor& descriptor, int pool_fd,
                                                     std::string_view pool, std::vector<std::string> slots) {
  std::sort(slots.begin(), slots.end());
  std::vector<UnreadableSlot> unreadable;
  for (auto& slot : slots) {
    const SlotState state = TOLO_TRY(slot_state(pool_fd, pool, slot));
    if (auto reason = TOLO_TRY(unreadable_reason(descriptor, pool_fd, pool, slot, state)))
      unreadable.push_back(UnreadableSlot{std::move(slot), std::move(*reason)});
  }
  return unreadable;
}

}  // namespace

Result<std::vector<std::string>> list_incomplete_slots(std::string_view pool) {
  return incomplete_among(-1, pool, TOLO_TRY(list_slot_directories(pool)));
}

Result<std::vector<std::string>> list_incomplete_slots_at(int pool_fd, std::string_view pool) {
  return incomplete_among(pool_fd, pool, TOLO_TRY(list_slot_directories_at(pool_fd, pool)));
}

Result<std::vector<UnreadableSlot>> list_unreadable_slots_at(const HarnessDescriptor& descriptor, int pool_fd,
                                                             std::string_view pool) {
  return unreadable_among(descriptor, pool_fd, pool, TOLO_TRY(list_slot_directories_at(pool_fd, pool)));
}

Result<std::optional<ProviderError>> unreadable_slot_reason(const HarnessDescriptor& descriptor,
                                                            const std::string& slot) {
  const SlotState state = TOLO_TRY(slot_state(-1, "", slot));
  return unreadable_reason(descriptor, -1, "", slot, state);
}

Result<std::size_t> quarantine_incomplete_captures(std::string_view pool) {
  std::vector<SetAsideSlot> slots;
  for (const auto& slot : TOLO_TRY(list_incomplete_slots(pool))) slots.push_back(TOLO_TRY(named(slot)));
  return TOLO_TRY(move_aside(pool, std::move(slots))).size();
}

Result<std::vector<SetAsideSlot>> set_aside_unusable_slots(const HarnessDescriptor& descriptor, std::string_view pool) {
  auto paths = TOLO_TRY(list_slot_directories(pool));
  std::sort(paths.begin(), paths.end());
  std::vector<SetAsideSlot> slots;
  for (const auto& slot : paths) {
    SetAsideSlot entry = TOLO_TRY(named(slot));
    const SlotState state = TOLO_TRY(slot_state(-1, pool, slot));
    if (auto reason = TOLO_TRY(unreadable_reason(descriptor, -1, pool, slot, state)))
      entry.unreadable = reason->rendered();
    else if (state != SlotState::incomplete)
      continue;
    slots.push_back(std::move(entry));
  }
  return move_aside(pool, std::move(slots));
}

namespace {

// The directory `parent`, opened without following a link; none when it is
// gone.
Result<std::optional<UniqueFd>> open_record_parent(const std::string& parent) {
  auto parent_fd = open_link_free(parent, O_RDONLY | O_DIRECTORY);
  if (parent_fd) return std::optional<UniqueFd>(std::move(*parent_fd));
  const int err = parent_fd.error().value();
  if (err == ENOENT) return std::optional<UniqueFd>();
  if (err == ELOOP) return fail(storage_link_error(parent));
  // Only looked at so far: the call that failed is named, not a move.
  return fail_call(ErrorCode::state_unavailable, err, "cannot open {}", lossy_utf8(parent));
}

Result<SetAsideRecord> move_record_aside(std::string_view pool, int parent_fd, const std::string& entry,
                                         const std::string& path, std::optional<UniqueFd>& quarantine_fd,
                                         std::string reason, std::string_view kept_as = {}) {
  if (!quarantine_fd) quarantine_fd = TOLO_TRY(open_quarantine(pool));
  auto destination = quarantine_entry(parent_fd, entry, quarantine_fd->get(), kept_as);
  if (!destination)
    return fail_call(ErrorCode::state_unavailable, destination.error().value(), "cannot move {} aside",
                     lossy_utf8(path));
  return SetAsideRecord{path, join_path(join_path(pool, kQuarantineName), *destination), std::move(reason)};
}

// Moves aside each of `records` for which `reason`(its lstat, its path)
// gives why it cannot serve; each looked at beneath its parent held open,
// without following a link. A look that failed proves nothing: the call is
// named and nothing more is moved.
template <typename Reason>
Result<std::vector<SetAsideRecord>> set_aside_records_where(std::string_view pool,
                                                            const std::vector<std::string>& records, Reason reason) {
  std::vector<SetAsideRecord> moved;
  std::optional<UniqueFd> quarantine_fd;
  for (const auto& path : records) {
    const std::optional<std::string> parent = parent_path(path);
    const std::optional<std::string_view> name = file_name(path);
    if (!parent || !name) continue;
    const std::optional<UniqueFd> parent_fd = TOLO_TRY(open_record_parent(*parent));
    if (!parent_fd) continue;
    const std::string entry(*name);
    struct stat st {};
    if (::fstatat(parent_fd->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail_call(ErrorCode::state_unavailable, errno, "cannot read {}", lossy_utf8(path));
    }
    std::optional<std::string> why = reason(st, path);
    if (!why) continue;
    moved.push_back(TOLO_TRY(move_record_aside(pool, parent_fd->get(), entry, path, quarantine_fd, std::move(*why))));
  }
  return moved;
}

}  // namespace

Result<std::vector<SetAsideRecord>> set_aside_linked_records(std::string_view pool,
                                                             const std::vector<std::string>& records) {
  return set_aside_records_where(pool, records, [](const struct stat& st, const std::string& path) {
    return S_ISLNK(st.st_mode) ? std::optional<std::string>(storage_link_error(path).message) : std::nullopt;
  });
}

Result<std::vector<SetAsideRecord>> set_aside_irregular_records(std::string_view pool,
                                                                const std::vector<std::string>& records) {
  return set_aside_records_where(pool, records, [](const struct stat& st, const std::string& path) {
    if (S_ISREG(st.st_mode)) return std::optional<std::string>();
    return std::optional<std::string>(S_ISLNK(st.st_mode)   ? storage_link_error(path).message
                                      : S_ISDIR(st.st_mode) ? fmt::format("{} is a directory", lossy_utf8(path))
                                                            : fmt::format("{} is not a regular file", lossy_utf8(path)));
  });
}

namespace {

// Whatever stands at `path` (a link itself): its parent, held open, and its
// name. None when nothing stands there; a look that fails otherwise is the
// error, and nothing is moved.
struct StandingEntry {
  std::string parent;
  UniqueFd parent_fd;
  std::string name;
};
Result<std::optional<StandingEntry>> standing_entry(const std::string& path) {
  const std::optional<std::string> parent = parent_path(path);
  const std::optional<std::string_view> name = file_name(path);
  if (!parent || !name) return std::optional<StandingEntry>();
  std::optional<UniqueFd> parent_fd = TOLO_TRY(open_record_parent(*parent));
  if (!parent_fd) return std::optional<StandingEntry>();
  std::string entry(*name);
  struct stat st {};
  if (::fstatat(parent_fd->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<StandingEntry>();
    return fail_call(ErrorCode::state_unavailable, errno, "cannot read {}", lossy_utf8(path));
  }
  return std::optional<StandingEntry>(StandingEntry{*parent, std::move(*parent_fd), std::move(entry)});
}

}  // namespace

Result<std::optional<SetAsideRecord>> set_aside_record(std::string_view pool, const std::string& path,
                                                       std::string reason, std::string_view kept_as) {
  const std::optional<StandingEntry> standing = TOLO_TRY(standing_entry(path));
  if (!standing) return std::optional<SetAsideRecord>();
  std::optional<UniqueFd> quarantine_fd;
  return std::optional<SetAsideRecord>(TOLO_TRY(move_record_aside(pool, standing->parent_fd.get(), standing->name,
                                                                  path, quarantine_fd, std::move(reason), kept_as)));
}

Result<std::optional<SetAsideRecord>> replace_record_setting_aside(std::string_view pool, const std::string& path,
                                                                   std::string_view replacement, std::string reason) {
  const std::optional<StandingEntry> standing = TOLO_TRY(standing_entry(path));
  if (!standing) return std::optional<SetAsideRecord>();
  const int parent_fd = standing->parent_fd.get();
  const std::string& entry = standing->name;
  const UniqueFd quarantine_fd = TOLO_TRY(open_quarantine(pool));
  const std::string quarantine = join_path(pool, kQuarantineName);
  const auto cannot_move = [&](int err) {
    return fail_call(ErrorCode::state_unavailable, err, "cannot move {} aside", lossy_utf8(path));
  };

  std::uint64_t k = 0;
  auto vacant = free_quarantine_name(entry, quarantine_fd.get(), k);
  if (!vacant) return cannot_move(vacant.error().value());
  const std::string destination = std::move(*vacant);
  if (auto published = publish_file_at(quarantine_fd.get(), destination, replacement, PublishMode{.fixed = 0600});
      !published)
    return cannot_move(published.error().err);
  if (int err = exchange_entries(parent_fd, entry, quarantine_fd.get(), destination); err != 0) {
    if (err != EINVAL) {
      // Nothing changed places: the replacement made for the exchange goes.
      (void)remove_entry(quarantine_fd.get(), destination);
      return cannot_move(err);
    }
    // No exchange here. The replacement's copy gives up its name to a second
    // link of the record, made durable in the quarantine before the
    // replacement is published over the record's own name in one rename: a
    // crash at any point leaves the record or the replacement there, never
    // neither. What cannot be linked (a directory) is moved aside instead,
    // and the replacement follows into its place.
    if (int err = remove_entry(quarantine_fd.get(), destination); err != 0) return cannot_move(err);
    if (int err = link_entry(parent_fd, entry, quarantine_fd.get(), destination); err == 0) {
      if (int err = fsync_directory_at(quarantine_fd.get()); err != 0)
        return fail(directory_flush_error(quarantine, err));
    } else if (err == EPERM) {
      if (auto moved = move_entry_without_replacing(parent_fd, entry, quarantine_fd.get(), destination); !moved)
        return cannot_move(moved.error().value());
    } else {
      return cannot_move(err);
    }
    if (auto published = publish_file_at(parent_fd, entry, replacement, PublishMode{.fixed = 0600});
        !published)
      return cannot_move(published.error().err);
  }
  if (int err = fsync_directory_at(parent_fd); err != 0) return fail(directory_flush_error(standing->parent, err));
  if (int err = fsync_directory_at(quarantine_fd.get()); err != 0) return fail(directory_flush_error(quarantine, err));
  return std::optional<SetAsideRecord>(SetAsideRecord{path, join_path(quarantine, destination), std::move(reason)});
}

}  // namespace tolo
