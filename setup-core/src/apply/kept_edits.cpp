#include "setup-core/src/apply/kept_edits.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "backups/backup_pool.hpp"
#include "backups/restore_source.hpp"
#include "backups/slot_record.hpp"
#include "home/native/native_file_set.hpp"
#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/backup_ref.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/change_footprint.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/placed_files.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

ProtocolError cannot_read(std::string_view path, int err) {
  return to_protocol_error(failed_read_error(lossy_utf8(path), err));
}

// The identity of the regular file at `path`, reached without a link; none
// when nothing, a link or anything but a regular file stands there.
ProtocolResult<std::optional<PlacedFile>> regular_file_at(const std::string& path) {
  auto fd = open_link_free(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    const int err = fd.error().value();
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENXIO) return std::optional<PlacedFile>();
    return std::unexpected(cannot_read(path, err));
  }
  auto file = identify_placed_file(fd->get());
  if (!file) {
    if (file.error().value() == EINVAL) return std::optional<PlacedFile>();
    return std::unexpected(cannot_read(path, file.error().value()));
  }
  return std::optional<PlacedFile>(*file);
}

// Every regular file at or beneath `relative` in the target, never through
// a link.
ProtocolResult<void> files_beneath(const std::string& root, const std::string& relative,
                                   std::vector<std::string>& found) {
  const std::string path = join_path(root, relative);
  auto st = stat_link_free(path);
  if (!st) {
    const int err = st.error().value();
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {};
    return std::unexpected(cannot_read(path, err));
  }
  if (S_ISREG(st->st_mode)) {
    found.push_back(relative);
    return {};
  }
  if (!S_ISDIR(st->st_mode)) return {};
  auto names = list_link_free_directory(path);
  if (!names) {
    const int err = names.error().failure.err;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return {};
    return std::unexpected(cannot_read(path, err));
  }
  for (const auto& name : *names)
    if (!is_staging_name(name)) TOLO_TRY(files_beneath(root, join_path(relative, name), found));
  return {};
}

// A staging file is what a writer of the change left half-way: its own,
// never counted as anyone's bytes, and gone with the put-back.
bool staged_by_the_change(std::string_view path) { return is_staging_name(file_name(path).value_or(path)); }

}  // namespace

ProtocolResult<void> keep_edits_over_change(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                            const Journal& journal, std::optional<TargetScope> scope,
                                            std::vector<SetAsideRecord>& kept) {
  if (!journal.created_paths || !journal.backup_ref) return {};
  const BackupRef ref = TOLO_TRY_PROTOCOL(parse_backup_slot_ref(*journal.backup_ref));
  // One directory read across the calls below, held.
  const std::optional<HeldRoot> held_slot = hold_slot_directory(location.pool.path, ref);
  const std::string payload = TOLO_TRY_PROTOCOL(open_completed_slot_payload(descriptor, location.pool.path, ref));
  const auto record = TOLO_TRY_PROTOCOL(read_slot_record(descriptor, join_path(location.pool.path, ref)));
  if (!record) return {};
  const std::string& root = location.target.canonical_path;
  // What refuses the restore refuses it before anything is kept: a journal
  // or slot that cannot be undone from moves nothing.
  for (const std::string& created : *journal.created_paths)
    if (!check_durable_relative_path(created) || !within_declared_namespaces(created, descriptor)) return {};
  if (const auto& saved = record->previous_provider_state)
    if (saved->canonical_target != lossy_utf8(root) || saved->provider_id != descriptor.provider_id ||
        saved->harness_id != descriptor.harness_id)
      return {};
  // No notes prove nothing placed: every file that differs from the slot is
  // then kept. Notes whose read failed are refused, before anything moves.
  const std::string notes_path = placed_notes_path(location.control_directory);
  auto notes = read_placed_notes(notes_path);
  if (!notes) return std::unexpected(cannot_read(notes_path, notes.error().value()));
  const PlacedFiles placed = notes->value_or(PlacedFiles{});

  // Absolute paths.
  std::vector<std::string> keep;
  if (const auto& saved = record->native_snapshot) {
    // The snapshot is put back whole: every file of the native set now
    // standing is looked at.
    const CapturedFileSet current = TOLO_TRY(capture_native_file_set(descriptor, root, scope));
    if (current.snapshot.base_root != saved->base_root || current.snapshot.roots != saved->roots ||
        current.snapshot.excluded != saved->excluded)
      return {};
    for (const auto& [relative, member] : current.snapshot.entries) {
      if (!member.digest || staged_by_the_change(relative)) continue;
      const auto was = saved->entries.find(relative);
      if (was != saved->entries.end() && was->second.digest == member.digest) continue;
      const std::string path = join_path(current.home, relative);
      const auto now = TOLO_TRY(regular_file_at(path));
      if (now && !placed.contains(*now)) keep.push_back(path);
    }
  } else {
    for (const std::string& relative : TOLO_TRY(payload_file_paths(payload))) {
      const auto now = TOLO_TRY(regular_file_at(join_path(root, relative)));
      if (!now || placed.contains(*now)) continue;
      const auto held = TOLO_TRY(regular_file_at(join_path(payload, relative)));
      if (held && held->digest == now->digest) continue;
      keep.push_back(join_path(root, relative));
    }
  }
  for (const std::string& created : *journal.created_paths) {
    std::vector<std::string> files;
    TOLO_TRY(files_beneath(root, created, files));
    for (const std::string& relative : files) {
      const auto now = TOLO_TRY(regular_file_at(join_path(root, relative)));
      if (now && !placed.contains(*now)) keep.push_back(join_path(root, relative));
    }
  }
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  if (keep.empty()) return {};

  std::vector<std::string> left;
  for (const std::string& path : keep) {
    const std::string reason = fmt::format("bytes that neither {} nor the interrupted {} wrote, found at {} when "
                                           "recovery put the target back",
                                           ref, journal.operation, lossy_utf8(path));
    if (auto moved = TOLO_TRY_PROTOCOL(set_aside_record(location.pool.path, path, reason))) {
      kept.push_back(std::move(*moved));
      left.push_back(parent_path(path).value_or(root));
    }
  }
  // Durable in the archive before the slot's files take their places.
  TOLO_TRY_PROTOCOL(flush_directory(join_path(location.pool.path, kQuarantineName)));
  std::sort(left.begin(), left.end());
  left.erase(std::unique(left.begin(), left.end()), left.end());
  for (const std::string& directory : left) TOLO_TRY_PROTOCOL(flush_directory(directory));
  return {};
}

std::string kept_edits_detail(const Journal& journal, const std::vector<SetAsideRecord>& kept) {
  const std::string slot = journal.backup_ref.value_or("");
  std::string detail = fmt::format("the target was put back from {} as the interrupted {} found it", slot,
                                   journal.operation);
  for (const auto& file : kept)
    detail += fmt::format("; {} held bytes that neither {} nor that {} wrote, kept in the backup archive as {}",
                          lossy_utf8(file.path), slot, journal.operation, lossy_utf8(file.moved_to));
  return detail;
}

}  // namespace tolo
