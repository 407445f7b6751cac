#include "forward/staging/convergence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "forward/staging/transaction_stage.hpp"
#include "storage/atomic/directory_writers.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/entry_walk.hpp"
#include "storage/fs/entry_walker.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/stable_read.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo::forward {

namespace {

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void> check_recorded_parents(const Observation& before, const ParentMap& current) {
  for (const auto& [path, identity] : before.parents) {
    auto found = current.find(path);
    if (found == current.end() || found->second != identity) return configuration_changed();
  }
  return {};
}

bool stamp_matches_after(const std::optional<Stamp>& stamp, const std::optional<AfterImage>& after) {
  if (!stamp || !after) return !stamp && !after;
  return stamp->length == after->length && stamp->mode == after->mode && stamp->digest == after->digest;
}

bool stamp_matches_image(const std::optional<Stamp>& stamp, const DesiredFile* image) {
  if (!stamp || !image) return !stamp && !image;
  return stamp->length == image->content().size() && stamp->mode == image->mode() &&
         stamp->digest == sha256_prefixed_hex(image->content());
}

namespace {

// The image written whole under `staging_name` in the transaction directory,
// its mode given, not yet flushed: created exclusively with mode 0600 and
// never through a link, or, when an interrupted run left a file there whose
// bytes begin the image, that file rewritten from its start.
Result<UniqueFd> write_staging_file(int transaction_fd, std::string_view staging_name, const DesiredFile& image) {
  const std::string name(staging_name);
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  auto created = create_file(transaction_fd, name, kFlags, 0600);
  UniqueFd fd = created ? std::move(*created) : UniqueFd();
  std::optional<Identity> left_identity;
  if (!fd) {
    if (created.error().value() != EEXIST) return entry_call_failed(created.error().value(), transaction_fd, name);
    // Something stands there already: only what an interrupted run of this
    // same change left is taken over; anything else is named.
    struct stat at {};
    if (::fstatat(transaction_fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(at.st_mode) || at.st_nlink != 1))
      return std::unexpected(forward_staging_in_the_way(transaction_fd, name, ""));
    const std::optional<ObservedFile> left = TOLO_TRY(observe_file(transaction_fd, name));
    if (!left) return configuration_changed();
    if (!image.content().starts_with(left->content))
      return std::unexpected(
          forward_staging_in_the_way(transaction_fd, name, "a file whose bytes are not the ones this change stages there"));
    left_identity = left->stamp.identity;
    fd.reset(::openat(transaction_fd, name.c_str(), kFlags, 0600));
    if (!fd) return entry_call_failed(errno, transaction_fd, name);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return entry_call_failed(errno, transaction_fd, name);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (left_identity && identity_of(st) != *left_identity))
    return configuration_changed();

  if (int err = truncate_file(fd.get(), 0); err != 0) return entry_call_failed(err, transaction_fd, name);
  if (auto written = write_all(fd.get(), image.content()); !written)
    return entry_call_failed(written.error().value(), transaction_fd, name);
  if (int err = set_mode(fd.get(), image.mode() & 07777); err != 0) return entry_call_failed(err, transaction_fd, name);
  return fd;
}

}  // namespace

Result<void> write_file_image(int transaction_fd, std::string_view staging_name, const DesiredFile& image) {
  const UniqueFd fd = TOLO_TRY(write_staging_file(transaction_fd, staging_name, image));
  if (int err = fsync_retrying(fd.get()); err != 0) return entry_call_failed(err, transaction_fd, staging_name);
  return sync_directory(transaction_fd);
}

Result<void> converge_entry(int anchor_fd, int transaction_fd, std::string_view staging_name,
                            const EntryChange& change) {
  const Observation current = TOLO_TRY(observe_entry_stably(anchor_fd, change.path));
  TOLO_TRY_VOID(check_recorded_parents(change.before, current.parents));
  if (stamp_matches_image(current.file, change.image)) return {};
  if (current.file != change.before.file) return configuration_changed();

  EntryWalk walk = TOLO_TRY(walk_entry_parents(anchor_fd, change.path, change.image != nullptr));
  if (!walk.parent) return configuration_changed();
  const std::string name(last_component(change.path));
  if (change.image) TOLO_TRY_VOID(write_file_image(transaction_fd, staging_name, *change.image));

  const Observation ready = TOLO_TRY(observe_entry_stably(anchor_fd, change.path));
  if (ready.file != current.file || ready.parents != walk.parents) return configuration_changed();

  if (change.image) {
    if (int err = rename_entry(transaction_fd, staging_name, walk.parent.get(), name); err != 0)
      return entry_call_failed(err, walk.parent.get(), name);
  } else if (int err = remove_entry(walk.parent.get(), name); err != 0) {
    return entry_call_failed(err, walk.parent.get(), name);
  }
  TOLO_TRY_VOID(sync_directory(walk.parent.get()));
  TOLO_TRY_VOID(sync_directory(transaction_fd));

  const Observation done = TOLO_TRY(observe_entry_stably(anchor_fd, change.path));
  if (done.parents != walk.parents || !stamp_matches_image(done.file, change.image)) return configuration_changed();
  return {};
}

namespace {

// An entry the batch changes: the file it stood with (its recorded
// before-file) and its parents as the staging walk found or made them.
struct Pending {
  const RecordedChange* change;
  std::optional<Stamp> file;
  ParentMap parents;
};

// A flush of the batch that failed, named by the directory it flushes
// (the filesystem's sync: the target root's).
std::unexpected<ProviderError> batch_failure(const std::error_code& error, int dir_fd) {
  return std::unexpected(forward_error_on(error.value(), dir_fd));
}

// One image staged by a writer thread: its staging name, the image (owned
// here when it was read from the store) and the batch its writeback joins.
struct StagingWrite {
  std::string name;
  std::shared_ptr<const DesiredFile> owned;
  const DesiredFile* image = nullptr;
  const DigestText* digest = nullptr;  // the recorded one, when the image is not yet proved to have it
  DurableBatch* batch = nullptr;
};

Result<void> put_staging_write(int transaction_fd, const StagingWrite& write) {
  if (write.digest && sha256_prefixed_hex(write.image->content()) != *write.digest) return configuration_changed();
  UniqueFd staged = TOLO_TRY(write_staging_file(transaction_fd, write.name, *write.image));
  if (auto added = write.batch->add_file(std::move(staged)); !added)
    return batch_failure(added.error(), transaction_fd);
  return {};
}

// The image this run recorded for `change`, proved to have its path,
// length and mode; its digest is proved by the writer that stages it.
Result<const DesiredFile*> admitted_image(const ForwardChanges& admitted, const RecordedChange& change) {
  if (change.sequence >= admitted.size()) return configuration_changed();
  const ForwardChange& recorded = admitted[change.sequence];
  if (recorded.path != change.path || !recorded.after || !change.after) return configuration_changed();
  const DesiredFile& image = *recorded.after;
  if (image.content().size() != change.after->length || image.mode() != change.after->mode) return configuration_changed();
  return &image;
}

}  // namespace

Result<void> converge_recorded_entries(const ForwardStore& store, std::string_view operation_id, int transaction_fd,
                                       const Identity& staged, const std::vector<RecordedChange>& changes,
                                       const ForwardChanges* admitted) {
  EntryWalker& entries = store.target_entries();
  auto opened = DurableBatch::open(store.root_fd());
  if (!opened) return batch_failure(opened.error(), store.root_fd());
  DurableBatch& batch = *opened;

  // Every entry in its before-state, or already converged and left alone.
  TOLO_TRY_VOID(recheck_held_directory(store));
  TOLO_TRY_VOID(require_staged_transaction(store, staged));
  std::vector<Pending> pending;
  std::vector<std::uint32_t> written;
  for (const RecordedChange& change : changes) {
    Observation current = TOLO_TRY(entries.observe(change.path));
    TOLO_TRY_VOID(check_recorded_parents(change.before, current.parents));
    if (stamp_matches_after(current.file, change.after)) continue;
    if (current.file != change.before.file) return configuration_changed();
    if (change.after) written.push_back(change.sequence);
    pending.push_back(Pending{&change, std::move(current.file), {}});
  }

  // The parents of each made where missing, in order, and the images
  // staged by writer threads, their writebacks started as they are written.
  // A refusal is that of the first entry, in order, refused; images staged
  // after it stay unexposed in the transaction directory, where a run again
  // takes them over.
  DirectoryGroups<StagingWrite> writers(put_staging_write);
  const auto stage_pending = [&]() -> Result<void> {
    std::optional<RecordedImages> images;
    if (!admitted) images.emplace(TOLO_TRY(RecordedImages::open(store.database(), operation_id, written)));
    for (Pending& entry : pending) {
      const RecordedChange& change = *entry.change;
      HeldEntryWalk walk = TOLO_TRY(entries.walk(change.path, change.after.has_value(), &batch));
      if (walk.parent < 0) return configuration_changed();
      entry.parents = std::move(walk.parents);
      if (!change.after) continue;
      StagingWrite write{std::to_string(change.sequence), nullptr, nullptr, nullptr, &batch};
      if (admitted) {
        write.image = TOLO_TRY(admitted_image(*admitted, change));
        write.digest = &change.after->digest;
      } else {
        write.owned = std::make_shared<const DesiredFile>(TOLO_TRY(images->next(change)));
        write.image = write.owned.get();
      }
      writers.add(kTransactionDirectory, transaction_fd, std::move(write));
    }
    return {};
  };
  const Result<void> staged_all = stage_pending();
  TOLO_TRY_VOID(writers.wait());
  TOLO_TRY_VOID(staged_all);

  if (!pending.empty()) {
    // Nothing is exposed before every staged image is durable.
    if (auto synced = batch.sync_files(); !synced) return batch_failure(synced.error(), transaction_fd);
    TOLO_TRY_VOID(recheck_held_directory(store));
    TOLO_TRY_VOID(require_staged_transaction(store, staged));
    for (const Pending& entry : pending) {
      const RecordedChange& change = *entry.change;
      const Observation ready = TOLO_TRY(entries.observe(change.path));
      if (ready.file != entry.file || ready.parents != entry.parents) return configuration_changed();
      const int parent = entries.last_parent();  // the one just proved
      if (parent < 0) return configuration_changed();
      const std::string name(last_component(change.path));
      if (change.after) {
        const std::string staged_name = std::to_string(change.sequence);
        if (int err = rename_entry(transaction_fd, staged_name, parent, name); err != 0)
          return entry_call_failed(err, parent, name);
      } else if (int err = remove_entry(parent, name); err != 0) {
        return entry_call_failed(err, parent, name);
      }
      if (auto noted = batch.add_directory(parent); !noted) return batch_failure(noted.error(), parent);
    }
    if (auto noted = batch.add_directory(transaction_fd); !noted)
      return batch_failure(noted.error(), transaction_fd);
    // Every rename durable before any is taken as made.
    if (auto synced = batch.sync_directories(); !synced) return batch_failure(synced.error(), store.root_fd());
  }

  // Every entry holds its image, beneath the parents recorded for it and,
  // where it was changed now, beneath those it was changed in.
  TOLO_TRY_VOID(recheck_held_directory(store));
  auto next = pending.begin();
  for (const RecordedChange& change : changes) {
    const Observation done = TOLO_TRY(entries.observe(change.path));
    TOLO_TRY_VOID(check_recorded_parents(change.before, done.parents));
    if (!stamp_matches_after(done.file, change.after)) return configuration_changed();
    if (next != pending.end() && next->change == &change) {
      if (done.parents != next->parents) return configuration_changed();
      ++next;
    }
  }
  return {};
}

}  // namespace tolo::forward
