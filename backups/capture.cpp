#include "backups/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "backups/slot_hold.hpp"
#include "storage/atomic/directory_writers.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/held_directories.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/copy_file.hpp"
#include "storage/tree/copy_tree.hpp"
#include "storage/tree/links.hpp"

namespace tolo {

namespace {

constexpr std::string_view kNativeHoldReason = "preserved native setup";

// Copies the regular file at `source` to `destination` (whose parent
// exists) and flushes the destination directory; 0 or the errno of the
// failure.
int copy_regular_file(const std::string& source, const std::string& destination) {
  const std::string parent = parent_path(destination).value_or(".");
  const std::string name(file_name(destination).value_or(""));
  auto dir = open_link_free(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return dir.error().value();
  if (int err = copy_regular_file_at(AT_FDCWD, source, dir->get(), name, CopyInto::unpublished); err != 0) return err;
  return fsync_retrying(dir->get());
}

// The directory `path` in the pool, made with its missing components and
// never through a link.
Result<void> make_pool_directories(const std::string& path, std::string_view failure_message) {
  auto made = create_directories_link_free(path);
  if (made) return {};
  if (made.error().value() == ELOOP) return fail(storage_link_error(path));
  const int err = made.error().value();
  ProviderError error{ErrorCode::state_unavailable, fmt::format("{}: {}", failure_message, errno_text(err)),
                      errno_text(err)};
  error.failed_call = {err, call_done(failure_message)};
  return std::unexpected(std::move(error));
}

// The directory that takes `destination` (the owned path `owned` beneath
// the payload), held open beneath the payload; none when the held
// directories do not reach it, and it is then made by path, which names a
// link or a failure on the way.
std::optional<int> held_parent(HeldDirectories* held, const std::string& payload, std::string_view owned,
                               const std::string& destination) {
  if (!held) return std::nullopt;
  const std::size_t slash = owned.rfind('/');
  const std::string_view below = slash == std::string_view::npos ? std::string_view() : owned.substr(0, slash);
  if (parent_path(destination) != (below.empty() ? payload : join_path(payload, below))) return std::nullopt;
  auto dir = held->open(below);
  if (!dir) return std::nullopt;
  return *dir;
}

// The owned paths beneath the target's root, each looked up by its name in
// its directory, held open while the paths after it stay there; a
// directory handed to the copies is shared with them.
class OwnedSources {
 public:
  explicit OwnedSources(std::string_view root)
      : root_(root), root_fd_(open_held_path(root_, O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (root_fd_) parents_.emplace(root_fd_.get(), root_);
  }

  // The status of the owned path `owned` (at `source`) as lstat gives it,
  // or, for a link, as stat gives it: 0 or the errno of the lookup. A
  // status `known` already, and not a link's, is taken as it is.
  int examine(const std::string& source, std::string_view owned, const EntryStatus* known, struct stat& st,
              bool& link) {
    entry_.reset();
    link = false;
    const std::size_t slash = owned.rfind('/');
    parent_ = slash == std::string_view::npos ? std::string_view() : owned.substr(0, slash);
    if (parents_) {
      entry_ = parents_->entry(owned);
      const int parent_error = parents_->parent_error();
      if (!entry_ && (parent_error == ENOENT || parent_error == ENOTDIR)) return parent_error;
    }
    const int at = entry_ ? entry_->dir_fd : AT_FDCWD;
    const std::string& name = entry_ ? entry_->name : source;
    if (known && (known->err != 0 || !S_ISLNK(known->st.st_mode))) {
      st = known->st;
      return known->err;
    }
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return 0;
    link = true;
    struct stat followed {};
    return ::fstatat(at, name.c_str(), &followed, 0) == 0 ? 0 : errno;
  }

  // The directory of the path examined last, for a copy made on another
  // thread, and the path's name there; none when it was looked up whole.
  std::shared_ptr<UniqueFd> directory() {
    if (!entry_) return nullptr;
    if (!shared_ || shared_parent_ != parent_) {
      shared_ = std::make_shared<UniqueFd>(::fcntl(entry_->dir_fd, F_DUPFD_CLOEXEC, 3));
      shared_parent_ = parent_;
      if (!*shared_) shared_.reset();
    }
    return shared_;
  }
  const std::string& name() const { return entry_->name; }

 private:
  std::string root_;
  UniqueFd root_fd_;
  std::optional<PathParents> parents_;
  std::optional<PathParents::Entry> entry_;
  std::string_view parent_;  // of the path examined last
  std::shared_ptr<UniqueFd> shared_;
  std::string shared_parent_;  // the directory `shared_` is a copy of
};

// An owned file copied into its directory held open in the payload, read
// through its own directory when that is held (`source_dir`), else by path.
struct CapturedFile {
  std::string source;
  std::string name;
  std::string destination;
  std::shared_ptr<UniqueFd> source_dir;
  std::string source_name;
};

Result<void> put_captured_file(int dir, const CapturedFile& file) {
  auto copy = [&](CopyInto into) {
    return file.source_dir ? copy_regular_file_at(file.source_dir->get(), file.source_name, dir, file.name, into)
                           : copy_regular_file_at(AT_FDCWD, file.source, dir, file.name, into);
  };
  // The payload is new, so its names are free: only a name found taken is
  // looked at, and a link there refused rather than replaced.
  int err = copy(CopyInto::fresh);
  if (err == EEXIST) {
    TOLO_TRY_VOID(refuse_symlink_entry_at(dir, file.name, file.destination));
    err = copy(CopyInto::unpublished);
  }
  // The payload's directories are made beneath it, the batch's anchor.
  if (err == 0) err = fsync_directory_made_beneath_anchor(dir);
  if (err != 0) return std::unexpected(cannot_copy_error(file.source, file.destination, err));
  return {};
}

// The owned files of a capture whose flushes are deferred, copied on a few
// threads a directory group at a time; a failure is still that of the first
// owned path, in order, that failed.
using CapturedFiles = DirectoryGroups<CapturedFile>;

// One owned path into the payload; a file into a held directory is handed
// to `copies`.
Result<void> capture_owned_path(const std::string& source, const std::string& destination, std::string_view owned,
                                const EntryStatus* known, const std::string& payload, OwnedSources& sources,
                                HeldDirectories* held, CapturedFiles& copies) {
  // Owned paths are examined without following links: a link, also one to a
  // directory, is refused rather than captured as what it points at. Only a
  // path that is not there (a link: that leads nowhere) is captured as
  // nothing; a path that cannot be examined is not known to be absent.
  struct stat st {};
  bool link = false;
  const int looked = sources.examine(source, owned, known, st, link);
  if (looked == ENOENT || looked == ENOTDIR) return {};
  if (looked != 0) return std::unexpected(cannot_stat_error(source, looked));
  const std::optional<int> dir = held_parent(held, payload, owned, destination);
  if (auto parent = parent_path(destination); !dir && parent && !parent->empty())
    TOLO_TRY_VOID(make_pool_directories(*parent, fmt::format("cannot create {}", *parent)));
  if (link) return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not captured", source);
  // The payload is read by nobody before the slot's record completes it.
  if (S_ISDIR(st.st_mode)) return copy_tree_into_storage(source, destination, CopyInto::unpublished);
  if (dir) {
    std::shared_ptr<UniqueFd> source_dir = sources.directory();
    std::string source_name = source_dir ? sources.name() : std::string();
    copies.add(parent_path(destination).value_or(""), *dir,
               CapturedFile{source, std::string(file_name(destination).value_or("")), destination,
                            std::move(source_dir), std::move(source_name)});
    return {};
  }
  TOLO_TRY_VOID(refuse_symlink_entry(destination));
  if (int err = copy_regular_file(source, destination); err != 0)
    return std::unexpected(cannot_copy_error(source, destination, err));
  return {};
}

// The payload's files and directories are flushed together once every copy
// is made, and before the slot record that completes the slot: a crash
// before then leaves an incomplete slot, which recovery sets aside.
template <typename Copies>
Result<void> copy_durably(const std::string& slot, const std::string& payload, Copies copies) {
  auto anchor = open_link_free(payload, O_RDONLY | O_DIRECTORY);
  if (!anchor) return fail(directory_flush_error(payload, anchor.error().value()));
  auto batch = DurableBatch::open(anchor->get());
  if (!batch) return fail(directory_flush_error(payload, batch.error().value()));
  DeferredDurability deferred(std::move(*batch));
  TOLO_TRY_VOID(copies());
  if (auto synced = deferred.finish(); !synced) return fail(directory_flush_error(slot, synced.error().value()));
  return {};
}

}  // namespace

Result<SlotRecord> capture_owned_paths_backup(const HarnessDescriptor& descriptor, const BackupPool& pool,
                                              std::string_view target_root, const std::vector<std::string>& owned_paths,
                                              SlotRecordInputs inputs, const std::optional<BackupRef>& spared,
                                              const std::vector<EntryStatus>* examined) {
  if (examined && examined->size() != owned_paths.size()) examined = nullptr;
  const BackupRef ref = TOLO_TRY(next_slot_name(pool.path));
  const std::string slot = join_path(pool.path, ref);
  const std::string payload = join_path(slot, kSlotPayloadName);
  TOLO_TRY_VOID(make_pool_directories(payload, fmt::format("cannot create backup slot {}", slot)));
  // Made, filled and completed as one directory, held from here on.
  const std::optional<HeldRoot> held_slot = hold_slot_directory(pool.path, ref);
  TOLO_TRY_VOID(copy_durably(slot, payload, [&]() -> Result<void> {
    // The payload's directories are held while the paths are copied, so
    // that each is reached from the top and made once.
    std::optional<HeldDirectories> held;
    if (auto base = open_link_free(payload, O_RDONLY | O_DIRECTORY)) held.emplace(std::move(*base));
    CapturedFiles copies(put_captured_file);
    OwnedSources sources(target_root);
    for (std::size_t i = 0; i < owned_paths.size(); ++i) {
      const std::string& owned = owned_paths[i];
      auto captured = capture_owned_path(join_path(target_root, owned), join_path(payload, owned), owned,
                                         examined ? &(*examined)[i] : nullptr, payload, sources,
                                         held ? &*held : nullptr, copies);
      if (!captured) {
        // A file handed over earlier comes first in the order.
        TOLO_TRY_VOID(copies.wait());
        return captured;
      }
    }
    return copies.wait();
  }));
  return write_slot_record(descriptor, pool, slot, new_slot_record(ref, std::move(inputs)), spared);
}

Result<SlotRecord> capture_native_backup(const HarnessDescriptor& descriptor, const BackupPool& pool,
                                         std::string_view base, const NativeSnapshot& snapshot,
                                         SlotRecordInputs inputs, const std::optional<BackupRef>& spared) {
  const BackupRef ref = TOLO_TRY(next_slot_name(pool.path));
  const std::string slot = join_path(pool.path, ref);
  const std::string payload = join_path(slot, kSlotPayloadName);
  TOLO_TRY_VOID(make_pool_directories(payload, "cannot create native backup payload"));
  // Made, filled, marked held and completed as one directory, held from
  // here on.
  const std::optional<HeldRoot> held_slot = hold_slot_directory(pool.path, ref);
  TOLO_TRY_VOID(copy_durably(slot, payload, [&] { return copy_snapshot_members(snapshot, base, payload); }));
  SlotRecord record = new_slot_record(ref, std::move(inputs));
  record.schema_version = 2;
  record.native_snapshot = snapshot;
  TOLO_TRY_VOID(replace_storage_file_atomically(join_path(slot, kHoldMarkerName), kNativeHoldReason));
  return write_slot_record(descriptor, pool, slot, std::move(record), spared);
}

}  // namespace tolo
