#include "forward/store/store_set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "forward/readers/active_operation.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "forward/staging/transaction_stage.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/records/held_entry.hpp"

namespace tolo {

namespace {

constexpr std::string_view kForwardDirectory = kForwardStoreDirectory;
constexpr std::string_view kLockFile = kForwardStoreFiles[0];

// Whether a forward operation is staged: its transaction directory stands,
// or a journal that names no backup (a backup-path journal is recovery's own
// to resolve first). A journal that cannot be read counts as staged, so that
// nothing is promised of a store its operation may still need.
Result<bool> operation_staged(int control, const std::string& control_path) {
  for (std::string_view name : {forward::kTransactionDirectory, kJournalName}) {
    auto exists = entry_stands_at(control, name);
    if (!exists)
      return fail_errno(ErrorCode::state_unavailable, exists.error().value(), "cannot read {}", control_path);
    if (!*exists) continue;
    if (name == forward::kTransactionDirectory) return true;
    auto journal = read_journal(control_path);
    return !journal || !*journal || !(*journal)->backup_ref;
  }
  return false;
}

// What stands in "forward" beside the database and keeps it from opening: a
// name that is not one of the store's files, a records.lock that is not an
// empty regular file with one link (an absent one stops nothing: a writer
// creates it). Each with why. `database_sound`: the database's own files are
// each absent or a single regular file, so that with those entries gone the
// store may open.
struct Obstacles {
  std::vector<std::pair<std::string, std::string>> entries;
  bool database_sound = true;
};

Result<Obstacles> find_obstacles(int forward, const std::string& path) {
  const auto unreadable = [&](int err) {
    return fail_errno(ErrorCode::state_unavailable, err, "cannot read {}", path);
  };
  auto listing = DirectoryListing::open(forward);
  if (!listing) return unreadable(listing.error().value());
  Obstacles found;
  while (true) {
    auto next = listing->next();
    if (!next) return unreadable(next.error().value());
    if (!next->has_value()) return found;
    const std::string& name = **next;
    const bool store_file =
        is_valid_utf8(name) && std::find(kForwardStoreFiles.begin(), kForwardStoreFiles.end(), name) != kForwardStoreFiles.end();
    if (!store_file) {
      found.entries.emplace_back(name, fmt::format("{} is not one of the forward store's files", lossy_utf8(name)));
      continue;
    }
    auto entry = stat_held_entry(forward, name.c_str());
    if (!entry && entry.error().category() == std::system_category()) return unreadable(entry.error().value());
    const bool fit = entry && (!entry->has_value() || name != kLockFile || (*entry)->st_size == 0);
    if (name != kLockFile) {
      found.database_sound = found.database_sound && fit;
    } else if (!fit) {
      found.entries.emplace_back(name, "records.lock is not an empty regular file with a single link");
    }
  }
}

std::string joined(const Obstacles& obstacles) {
  std::string names;
  for (const auto& [name, why] : obstacles.entries) names += (names.empty() ? "" : ", ") + lossy_utf8(name);
  return names;
}

constexpr std::string_view kStoreMoved =
    "the forward store could not be opened, so it was moved aside with everything in it and kept in the backup "
    "archive, with any incomplete captures; forward changes go on with a new store, and nothing else in the target "
    "was changed";
constexpr std::string_view kObstaclesMoved =
    "what kept the forward store from being opened was moved aside and kept in the backup archive, with any "
    "incomplete captures; the store's records are as they were, so applying the same plan again finishes the "
    "operation staged in it, and nothing else in the target was changed";
constexpr std::string_view kStagedStoreMoved =
    "the forward store could not be opened, and the operation staged in it cannot be finished without its records, "
    "so the store was moved aside with everything in it, and with that operation's transaction directory and "
    "journal, and all are kept in the backup archive, with any incomplete captures; forward changes go on with a new "
    "store; nothing else in the target was changed: each file that operation changes holds its old or its new "
    "content, whole, and applying the same plan again starts the operation anew if none of them has changed yet";

}  // namespace

std::string unopenable_store_note(const ProviderError& error, const ResolvedTarget& target, int control) {
  const std::string control_path = target.control_directory();
  const std::string store = lossy_utf8(join_path(control_path, kForwardDirectory));
  const std::string cause = unopenable_store_cause(error);
  const std::string root = lossy_utf8(target.canonical_path);
  auto staged = operation_staged(control, control_path);
  if (!staged || !*staged)
    return fmt::format("; the forward store {} cannot be opened: {}; recover-operation --target {} --json moves it "
                       "aside, keeping it in the backup archive, and forward changes then go on with a new store",
                       store, cause, root);
  auto forward = open_directory_at(control, kForwardDirectory);
  if (forward) {
    auto obstacles = find_obstacles(forward->get(), store);
    if (obstacles && !obstacles->entries.empty() && obstacles->database_sound)
      return fmt::format("; the forward store {} cannot be opened: {}; recover-operation --target {} --json moves {} "
                         "from it into the backup archive, and applying the same plan again then finishes the "
                         "operation staged in it",
                         store, cause, root, joined(*obstacles));
  }
  return fmt::format("; the forward store {} cannot be opened: {}, so the operation staged in it cannot be finished; "
                     "recover-operation --target {} --json moves the store aside with that operation's transaction "
                     "directory and journal, keeping them in the backup archive, and forward changes then go on with "
                     "a new store",
                     store, cause, root);
}

Result<EngineRecovery> recover_forward_records(const ResolvedTarget& target, std::string_view pool) {
  const std::string control = target.control_directory();
  auto control_fd = open_link_free(control, O_RDONLY | O_DIRECTORY);
  if (!control_fd)
    return fail_errno(ErrorCode::state_unavailable, control_fd.error().value(), "cannot read {}", control);
  EngineRecovery recovery;
  // What no operation of the store can finish goes aside; what one still
  // holds is named with what ends it.
  const auto leftovers_or_pending = [&](const RecordsDatabase* database) -> Result<EngineRecovery> {
    recovery.moved = TOLO_TRY(forward::set_aside_orphaned_leftovers(control_fd->get(), control, database, pool));
    if (!recovery.moved.empty()) {
      recovery.detail = forward::orphaned_leftovers_detail(recovery.moved);
    } else if (database) {
      if (auto active = TOLO_TRY(forward::load_active_operation(*database)))
        recovery.pending = forward::unfinished_operation_note(*active, "", control_fd->get());
    }
    return std::move(recovery);
  };
  auto exists = entry_stands_at(control_fd->get(), kForwardDirectory);
  if (!exists) return fail_errno(ErrorCode::state_unavailable, exists.error().value(), "cannot read {}", control);
  if (!*exists) return leftovers_or_pending(nullptr);

  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const Identity root_identity = TOLO_TRY(stat_open_descriptor(root.get()));
  const std::string store = join_path(control, kForwardDirectory);
  auto opened = open_forward_records(control_fd->get(), root_identity);
  if (opened) return leftovers_or_pending(&*opened);
  if (opened.error().code == ErrorCode::lock_unavailable) return recovery;
  std::string cause = unopenable_store_cause(opened.error());
  const auto move = [&](const std::string& path, std::string reason) -> Result<void> {
    if (auto moved = TOLO_TRY(set_aside_record(pool, path, std::move(reason))))
      recovery.moved.push_back(std::move(*moved));
    return {};
  };

  if (!TOLO_TRY(operation_staged(control_fd->get(), control))) {
    TOLO_TRY_VOID(move(store, fmt::format("the forward store cannot be opened: {}", cause)));
    recovery.detail = kStoreMoved;
    return recovery;
  }

  // Staged: the records are what finishes the operation, so what stands
  // beside them goes first, and the store stays while it then opens.
  auto forward = open_directory_at(control_fd->get(), kForwardDirectory);
  if (!forward) return fail_errno(ErrorCode::state_unavailable, forward.error().value(), "cannot read {}", store);
  const Obstacles obstacles = TOLO_TRY(find_obstacles(forward->get(), store));
  if (!obstacles.entries.empty() && obstacles.database_sound) {
    for (const auto& [name, why] : obstacles.entries) TOLO_TRY_VOID(move(join_path(store, name), why));
    opened = open_forward_records(control_fd->get(), root_identity);
    if (opened || opened.error().code == ErrorCode::lock_unavailable) {
      recovery.detail = kObstaclesMoved;
      return recovery;
    }
    cause = unopenable_store_cause(opened.error());
  }

  // The database cannot be read: the operation's leftovers go before the
  // store, and are made durable before it moves, so that a stop between
  // them never leaves a journal beside a new, empty store that knows
  // nothing of it.
  TOLO_TRY_VOID(move(join_path(control, forward::kTransactionDirectory),
                     "the transaction directory of a forward operation that cannot be finished without its store"));
  TOLO_TRY_VOID(move(join_path(control, kJournalName),
                     "the journal of a forward operation that cannot be finished without its store"));
  TOLO_TRY_VOID(flush_directory(control));
  TOLO_TRY_VOID(move(store, fmt::format("the forward store cannot be opened: {}", cause)));
  recovery.detail = kStagedStoreMoved;
  return recovery;
}

}  // namespace tolo
