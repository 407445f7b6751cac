/*
 * Picks the slot a restore reads, checks it, measures what the restore will rewrite, and reports
 * what stands at a slot's name. For a restore, select_restore_backup yields the record and
 * open_completed_slot_payload the payload path, and measure_restore_scope takes both. The two
 * look_at_slot functions differ only in how they reach the pool; look_in_pool does the judging for
 * both. slot_before_provider_wrote searches the same completed slots and puts each candidate
 * through open_completed_slot_payload before looking inside it.
 */
#include "backups/restore_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "backups/backup_pool.hpp"
#include "backups/completed_slots.hpp"
#include "backups/incomplete_slots.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/unicode.hpp"
#include "model/identity_exclusions.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/tree_digest.hpp"
#include "storage/tree/walk_relative.hpp"

namespace tolo {

namespace {

// Where recovery kept the slot `ref` it moved aside: the entries of the
// pool's archive named "{ref}-{k}", in name order; none when the archive
// cannot be listed, which the refusal then does not name.
std::vector<std::string> set_aside_copies(std::string_view pool, std::string_view ref) {
  const std::string archive = join_path(pool, kQuarantineName);
  auto names = list_directory_names(archive);
  std::vector<std::string> kept;
  if (!names) return kept;
  for (const auto& name : *names) {
    // The min keeps the start within the name, since substr throws on a start past the end. With
    // ref "a", the name "a-12" gives k "12".
    const std::string_view k = std::string_view(name).substr(std::min(name.size(), ref.size() + 1));
    // all_of is true for an empty k, so the strict size test is what rejects a bare "a-" with no
    // number after it.
    if (name.size() > ref.size() + 1 && name.starts_with(ref) && name[ref.size()] == '-' &&
        std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
      kept.push_back(join_path(archive, name));
  }
  // This is text order, not numeric: "a-10" comes before "a-2".
  std::sort(kept.begin(), kept.end());
  return kept;
}

}  // namespace

ProtocolResult<SlotRecord> select_restore_backup(const HarnessDescriptor& descriptor, std::string_view pool, std::optional<std::string_view> backup_ref) {
  if (backup_ref) {
    // A malformed reference is refused with the parser's own error before the pool is listed.
    auto ref = TOLO_TRY_PROTOCOL(parse_backup_slot_ref(*backup_ref));
    auto records = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, pool));
    for (auto& record : records)
      if (record.backup_ref == ref) return std::move(record);
    ProtocolError refused =
        ProtocolError::coded(ReasonCode::provider_unavailable,
                             fmt::format("{} is not a completed backup of this target", *backup_ref));
    // A slot recovery moved aside keeps its name, never given again: the
    // refusal says where what it holds stands.
    for (const auto& kept : set_aside_copies(pool, ref))
      refused.add(fmt::format("recovery moved it aside with everything in it, its record unreadable, to {}, where "
                              "its payload holds the target's files as they stood before the change it preceded",
                              lossy_utf8(kept)));
    return std::unexpected(std::move(refused));
  }
  auto records = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, pool));
  if (records.empty()) return refuse(ReasonCode::provider_unavailable, "this target has no backup to restore");
  // The first record is taken as it comes, so the order of list_completed_slots decides which slot
  // a restore without a reference reads.
  return std::move(records.front());
}

Result<std::string> open_completed_slot_payload(const HarnessDescriptor& descriptor, std::string_view pool, std::string_view backup_ref) {
  const std::string slot = join_path(pool, backup_ref);
  const std::string record_path = join_path(slot, kSlotRecordName);
  // O_PATH asks only whether the record can be reached without a link; its content is read below.
  // A failure other than ELOOP is reported as absent or incomplete, whatever its cause.
  if (auto found = open_link_free(record_path, O_PATH); !found) {
    if (found.error().value() == ELOOP) return fail(storage_link_error(record_path));
    return fail(ErrorCode::integrity_mismatch, "backup {} is absent or incomplete", backup_ref);
  }
  auto record = TOLO_TRY(read_slot_record(descriptor, slot));
  // A missing record comes back as an empty value, not as an error, so it is tested before the
  // dereferences below.
  if (!record) return fail(ErrorCode::integrity_mismatch, "backup completion record is absent");
  // The record carries its slot's name, so a slot directory copied or renamed to another reference
  // is refused here.
  if (record->backup_ref != backup_ref) return fail(ErrorCode::integrity_mismatch, "backup reference does not match its slot");
  // A restore copies from here into the target: a link on the way would
  // bring in content from anywhere on the machine. Inside the payload every
  // reader refuses links itself.
  std::string payload = join_path(slot, kSlotPayloadName);
  // Only a link stops the call at this point. A payload that cannot be opened for another reason
  // goes on to the snapshot check or, without a native snapshot, has its path returned, so the
  // caller must still handle a failed read.
  if (auto opened = open_link_free(payload, O_PATH | O_DIRECTORY); !opened && opened.error().value() == ELOOP)
    return fail(storage_link_error(payload));
  if (record->native_snapshot) TOLO_TRY_VOID(check_snapshot_inventory(*record->native_snapshot, payload));
  return payload;
}

namespace {

// look_in_pool sorts out directories and links before it asks, so neither needs a case here.
std::string_view entry_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode) || S_ISCHR(mode)) return "a device file";
  return "a special file";
}

// "a symbolic link to {text}", the link's text read for the message only.
std::string link_description(int dir, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), text.data(), text.size());
  // readlinkat cuts a long text without an error and adds no terminator. A result of 4096 fills
  // the buffer and may be cut, so the text is left out; 4095 bytes are known to be complete.
  if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return "a symbolic link";
  text.resize(static_cast<std::size_t>(n));
  return fmt::format("a symbolic link to {}", lossy_utf8(text));
}

}  // namespace

namespace {

// The slot `ref` looked at in the pool as `pool_fd` opened it.
SlotStanding look_in_pool(SysResult<UniqueFd> pool_fd, std::string_view pool, std::string_view ref) {
  using Kind = SlotStanding::Kind;
  // Starts as completed and is changed by the first check that finds otherwise, so a slot that
  // passes them all is returned as it stands.
  SlotStanding seen{Kind::completed, join_path(pool, ref), ""};
  // Takes the path of the call that failed, which may be the pool or the record and not the slot
  // itself.
  const auto unseen = [&](std::string_view path, int err) {
    seen.kind = Kind::unseen;
    seen.what = fmt::format("{}: {}", lossy_utf8(path), errno_text(err));
    return seen;
  };
  if (!pool_fd) {
    if (pool_fd.error().value() != ENOENT) return unseen(pool, pool_fd.error().value());
    seen.kind = Kind::absent;
    return seen;
  }
  const std::string name(ref);
  struct stat st {};
  if (::fstatat(pool_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unseen(seen.path, errno);
    // A failed lookup proves nothing: the slot is absent only where the
    // pool's listing, read whole, lacks its name.
    auto names = list_names_at(pool_fd->get());
    if (!names) return unseen(pool, names.error().failure.err);
    // The lookup said ENOENT but the listing has the name. The two disagree, so the slot is
    // reported as unseen and not as absent.
    if (std::find(names->begin(), names->end(), name) != names->end()) return unseen(seen.path, ENOENT);
    seen.kind = Kind::absent;
    return seen;
  }
  if (!S_ISDIR(st.st_mode)) {
    const bool link = S_ISLNK(st.st_mode);
    seen.kind = link ? Kind::linked : Kind::replaced;
    seen.what = link ? link_description(pool_fd->get(), name) : std::string(entry_kind(st.st_mode));
    return seen;
  }
  // The name may have changed since the look above. O_NOFOLLOW makes a link put there meanwhile
  // fail the open, which gives unseen, and the record is then looked up beneath this descriptor.
  const UniqueFd slot(::openat(pool_fd->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!slot) return unseen(seen.path, errno);
  const std::string record(kSlotRecordName);
  // Only the presence of the entry counts: a link or a directory at the record's name still leaves
  // the slot completed.
  if (::fstatat(slot.get(), record.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return unseen(join_path(seen.path, record), errno);
    seen.kind = Kind::replaced;
    seen.what = fmt::format("a directory that holds no {}", record);
  }
  return seen;
}

}  // namespace

SlotStanding look_at_slot(std::string_view pool, std::string_view ref) {
  return look_in_pool(open_link_free(pool, O_PATH | O_DIRECTORY), pool, ref);
}

SlotStanding look_at_slot_beneath(int control_fd, std::string_view pool, std::string_view ref) {
  // A link at the pool's name is never followed, and is named as
  // open_link_free names it.
  const std::string name(kBackupPoolName);
  auto pool_fd = open_beneath(control_fd, name, O_PATH | O_DIRECTORY);
  struct stat st {};
  // Swapping in ELOOP makes the message name the link. A plain file at the pool's name keeps
  // ENOTDIR, and both end as unseen with the pool's path.
  if (!pool_fd && pool_fd.error().value() == ENOTDIR &&
      ::fstatat(control_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    pool_fd = sys_fail(ELOOP);
  return look_in_pool(std::move(pool_fd), pool, ref);
}

namespace {

// The paths a schema 1 restore rewrites: every non-directory of the payload.
ProtocolResult<std::vector<std::string>> payload_scope(std::string_view payload) {
  auto names = list_link_free_directory(payload);
  if (!names) {
    const auto& f = names.error();
    if (f.failure.err == ELOOP) return std::unexpected(to_protocol_error(storage_link_error(payload)));
    std::string message = f.while_reading ? fmt::format("cannot read an entry of backup payload {}", payload)
                                          : fmt::format("cannot list backup payload {}", payload);
    return std::unexpected(to_protocol_error(ProviderError{ErrorCode::state_unavailable, std::move(message), f.failure.cause}));
  }
  std::vector<std::string> scope;
  for (const auto& name : *names) {
    // Covers the names at the top of the payload; those further down come from
    // walk_storage_tree_relative.
    if (!is_valid_utf8(name))
      return std::unexpected(to_protocol_error(
          ProviderError{ErrorCode::state_unavailable, "a backup payload entry has an unrepresentable name", std::nullopt}));
    const std::string entry = join_path(payload, name);
    // An entry whose look fails is kept in the scope like a file, so it reaches the digest and is
    // not silently dropped.
    const auto st = stat_link_free(entry);
    if (st && S_ISLNK(st->st_mode)) return std::unexpected(to_protocol_error(storage_link_error(entry)));
    if (st && S_ISDIR(st->st_mode)) {
      // The scope is later read against the payload root, so the walk gets the entry's name as
      // well as its full path.
      auto below = TOLO_TRY(walk_storage_tree_relative(entry, name));
      scope.insert(scope.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    } else {
      scope.push_back(name);
    }
  }
  // Directory listings have no fixed order; sorting gives the same payload the same scope each
  // time.
  std::sort(scope.begin(), scope.end());
  return scope;
}

}  // namespace

ProtocolResult<DigestText> measure_restore_scope(const HarnessDescriptor& descriptor, std::string_view payload, const SlotRecord& record,
                                                 std::string_view target_root) {
  std::vector<std::string> scope;
  std::string image_root(payload);
  if (!record.native_snapshot) {
    scope = TOLO_TRY(payload_scope(payload));
  } else {
    // A native record that kept no written paths gives an empty scope, not an error.
    scope = record.previous_written_paths.value_or(std::vector<std::string>{});
    if (record.native_snapshot->base_root == BaseRoot::parent) {
      // A snapshot based at the parent holds the target as one entry. For the target root /a/b the
      // image is read from b inside the payload, while the scope's paths stay as recorded.
      auto leaf = file_name(target_root);
      if (!leaf) return refuse(ReasonCode::unsupported_native_surface, "the native target has no leaf directory");
      image_root = join_path(payload, *leaf);
    }
  }
  return TOLO_TRY_PROTOCOL(digest_tree_selection(image_root, scope, target_identity_exclusions(descriptor)));
}

ProtocolError absent_provider_metadata_error(int err) {
  ProtocolError error = ProtocolError::coded(ReasonCode::recovery_required,
                                             fmt::format("cannot restore absent provider metadata: {}", errno_text(err)));
  // The errno travels beside the text, so it can be read without parsing the message.
  error.failed_call = {err};
  return error;
}

std::optional<std::string> slot_before_provider_wrote(const HarnessDescriptor& descriptor, std::string_view pool,
                                                      std::string_view path) {
  auto slots = list_completed_slots(descriptor, pool);
  if (!slots) return std::nullopt;
  for (auto slot = slots->begin(); slot != slots->end(); ++slot) {
    const auto& written = slot->previous_written_paths;
    // Without a recorded list nothing shows that the provider left the path alone, so such a slot
    // is passed over like one that names it. If the first slot names the path, the second has no
    // list and the third has a list without it, only the third goes on to the payload check.
    if (!written || std::find(written->begin(), written->end(), path) != written->end()) continue;
    auto payload = open_completed_slot_payload(descriptor, pool, slot->backup_ref);
    // A slot that fails its checks is skipped, and the search goes on to the next one.
    if (!payload) continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO at this path; fstat on the opened
    // descriptor then accepts only a regular file.
    auto file = open_link_free(join_path(*payload, path), O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (file && ::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode)) return slot->backup_ref;
  }
  return std::nullopt;
}

}  // namespace tolo
