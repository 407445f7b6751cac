#include "forward/store/forward_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <vector>

#include "platform/unicode.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "forward/store/forward_schema.hpp"
#include "storage/records/held_entry.hpp"
#include "forward/store/identity_pair.hpp"
#include "forward/store/store_set_aside.hpp"
#include "storage/records/damage_proof.hpp"
#include "storage/records/records_errors.hpp"
#include "storage/records/records_lock.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "storage/target_file_limits.hpp"
#include "storage/fs/held_root.hpp"

namespace tolo {

namespace {

constexpr const char* kForwardDirectory = kForwardStoreDirectory.data();

std::unexpected<ProviderError> forward_failure() { return std::unexpected(forward_configuration_changed_error()); }
// A failed call, named by `name` beneath `dir`, or by the descriptor `dir`.
std::unexpected<ProviderError> forward_failure(int err, int dir, std::string_view name) {
  return std::unexpected(forward_error_at(err, dir, name));
}
std::unexpected<ProviderError> forward_failure(int err, int fd) { return std::unexpected(forward_error_on(err, fd)); }
std::unexpected<ProviderError> forward_failure(const SqliteError& error) {
  return std::unexpected(forward_error_from_sqlite(error));
}

const RecordsConnectionParameters kForwardConnection{
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
    SQLITE_OPEN_READONLY,
    34'603'008,
    forward_configuration_changed_error,
};

// True when the control directory mkdirat made it now; an existing entry is
// accepted (whatever it is: the open that follows refuses a non-directory).
Result<bool> make_directory_at(int dir, const char* name, mode_t mode) {
  const int err = make_directory(dir, name, mode);
  if (err == 0) return true;
  if (err == EEXIST) return false;
  return forward_failure(err, dir, name);
}

// The names in "forward" must be the store's own files, each a held entry.
// The cause kept with a refusal says which entry is in the way and why.
Result<void> admit_forward_directory(int forward) {
  auto listing = DirectoryListing::open(forward);
  if (!listing) return forward_failure(listing.error().value(), forward);
  while (true) {
    auto next = listing->next();
    if (!next) return forward_failure(next.error().value(), forward);
    if (!next->has_value()) return {};
    const std::string& name = **next;
    bool admitted = false;
    for (std::string_view file : kForwardStoreFiles) admitted = admitted || name == file;
    if (!admitted || !is_valid_utf8(name))
      return std::unexpected(with_failure(
          forward_error_with_source(fmt::format("{} is not one of the store's files", lossy_utf8(name))),
          wrong_entry_type()));
    auto entry = stat_held_entry(forward, name.c_str());
    if (!entry && entry.error() == held_object_changed())
      return std::unexpected(with_failure(
          forward_error_with_source(fmt::format("{} is not a regular file with a single link of at most {} bytes",
                                                name, kHeldEntryMaxBytes)),
          wrong_entry_type()));
    if (!entry) {
      ProviderError error = forward_error_at(entry.error().value(), forward, name);
      error.source = fmt::format("{}: {}", name, entry.error().message());
      return std::unexpected(std::move(error));
    }
    if (!entry->has_value())
      return std::unexpected(forward_error_with_source(name + " went away while it was examined"));
  }
}

// "forward" beneath `control` could not be opened as a directory (`err`).
// A link is named with what puts it right: the store is never reached
// through one, and recovery does not guess where it belongs. Any other entry
// than a directory, seen without following links, proves the store's place
// damaged, and recovery moves it aside. Else the failed call.
ProviderError unfit_store_directory(int control, std::string_view name, int err) {
  const std::string leaf(name);
  struct stat st {};
  if ((err == ENOTDIR || err == ELOOP) && ::fstatat(control, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return forward_entry_in_the_way(control, name, true);
    if (!S_ISDIR(st.st_mode))
      return with_failure(
          forward_error_with_source(fmt::format("it is {}, not a directory", entry_kind_text(st.st_mode))),
          wrong_entry_type());
  }
  return forward_error_at(err, control, name);
}

// A store that cannot be opened keeps its refusal, and says which store,
// what is wrong with it, and what gets past it from the state the control
// directory `control` is in (see unopenable_store_note). A busy lock is no
// damage and passes unchanged.
ProviderError unopenable_store(ProviderError error, const ResolvedTarget& target, int control) {
  if (error.code != ErrorCode::recovery_required) return error;
  // A link in its place is named with what puts it right, as any entry in
  // the way is.
  if (error.cause && error.cause->kind == NamedCause::Kind::in_the_way) return error;
  auto [what, way_out] = unopenable_store_clauses(error, target, control);
  error.add(std::move(what));
  error.set_way_out(std::move(way_out));
  // The note names what stopped it (a failed call with its error, moving
  // nothing aside); the answer does not name it again.
  error.cause.reset();
  return error;
}

std::string pragma_assignment(std::string_view pragma, std::int64_t value) {
  return fmt::format("PRAGMA {}={}", pragma, value);
}

}  // namespace

ForwardStore::ForwardStore(std::string root_path, std::string control_name, TargetLock target_lock,
                           RecordsDatabase database, Identity root_identity, Identity control_identity, UniqueFd root,
                           UniqueFd control, HeldRoot held_root, HeldRoot held_control)
    : root_path_(std::move(root_path)),
      control_name_(std::move(control_name)),
      target_lock_(std::move(target_lock)),
      database_(std::move(database)),
      root_identity_(root_identity),
      control_identity_(control_identity),
      root_(std::move(root)),
      control_(std::move(control)),
      target_entries_(std::make_unique<EntryWalker>(root_.get())),
      held_root_(std::move(held_root)),
      held_control_(std::move(held_control)) {}

ForwardStore::~ForwardStore() {
  // The connection and "records.lock" go first, the target lock last: the
  // store is never left open without the lock that guards the target.
  database_.close();
  target_entries_.reset();
  root_.reset();
  control_.reset();
}

void close_forward_store(ForwardStore store) { (void)store; }

std::string unopenable_store_cause(const ProviderError& error) {
  return error.source.value_or("it is not a store this build can read");
}

std::string unread_store_cause(const ProviderError& error, std::string_view store) {
  if (error.cause && !error.cause->path.empty() && error.cause->path != store)
    return fmt::format("{}; {}", unopenable_store_cause(error), error.cause->text());
  if (error.cause) return error.cause->what;
  return unopenable_store_cause(error);
}

ProviderError forward_error_from_sqlite(const SqliteError& error) {
  ProviderError failure = with_failure(forward_error_with_source(error.cause()), sqlite_result(error.code));
  // What SQLite read proves the store damaged: the answer names it with
  // what moves it aside.
  if (proves_damage(failure)) failure.cause = NamedCause{NamedCause::Kind::damaged, "", error.text(), 0};
  // An I/O error names the call of the file-access layer that failed, or
  // SQLite's own words when none did.
  const int primary = error.code & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN && primary != SQLITE_FULL) return failure;
  if (error.system_error != 0 && !error.directory.empty()) {
    ProviderError named = forward_error_at_path(error.system_error, lossy_utf8(error.directory));
    if (named.cause) failure.cause = std::move(named.cause);
  } else if (primary != SQLITE_CANTOPEN) {
    // A full disk stays full until someone acts, as ENOSPC does.
    failure.cause = NamedCause{NamedCause::Kind::failed_call, "", error.text(), primary == SQLITE_FULL ? ENOSPC : 0};
  }
  return failure;
}

Result<ForwardStore> open_forward_store(const ResolvedTarget& target, std::string_view control_name) {
  if (!check_forward_path(control_name) || control_name.find('/') != std::string_view::npos) return forward_failure();
  const std::string expected = join_path(target.canonical_path, target.control_directory_name);
  const std::string requested = join_path(target.canonical_path, control_name);
  if (path_components(expected) != path_components(requested)) return forward_failure();

  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const Identity root_identity = TOLO_TRY(stat_open_descriptor(root.get()));

  const std::string name(control_name);
  // Made private from the start, so that it is never open to others even
  // for a moment.
  const bool created = TOLO_TRY(make_directory_at(root.get(), name.c_str(), 0700));
  auto opened = open_directory_held_or_at(root.get(), target.canonical_path, name);
  if (!opened) return forward_failure(opened.error().value(), root.get(), name);
  UniqueFd control = std::move(*opened);
  if (created) {
    if (int err = set_mode(control.get(), 0700); err != 0) return forward_failure(err, control.get());
    TOLO_TRY_VOID(sync_directory(control.get()));
    TOLO_TRY_VOID(sync_directory(root.get()));
  }
  const Identity control_identity = TOLO_TRY(stat_open_descriptor(control.get()));
  // A forward run renames neither of them (recovery moves aside only
  // "forward" beneath the control directory), so both are held: the
  // written-fields record and the rest of the control files are reached
  // from them, never from the root's path resolved again.
  auto held_root = hold_open_directory(target.canonical_path, root.get());
  if (!held_root) return forward_failure(held_root.error().value(), root.get());
  auto held_control = hold_open_directory(expected, control.get());
  if (!held_control) return forward_failure(held_control.error().value(), control.get());

  // Taken beneath the directory held here: one swapped in at its path since
  // is never the one locked.
  TargetLock lock = TOLO_TRY(acquire_target_lock_at(control.get(), expected));
  auto opened_records = open_forward_records(control.get(), root_identity);
  if (!opened_records)
    return std::unexpected(unopenable_store(std::move(opened_records).error(), target, control.get()));
  RecordsDatabase database = std::move(*opened_records);

  ForwardStore store(target.canonical_path, name, std::move(lock), std::move(database), root_identity,
                     control_identity, std::move(root), std::move(control), std::move(*held_root),
                     std::move(*held_control));
  TOLO_TRY_VOID(recheck_held_directory(store));
  return store;
}

Result<RecordsDatabase> open_forward_records(int control, const Identity& root_identity, std::string_view directory) {
  const std::string name(directory);
  const bool created = TOLO_TRY(make_directory_at(control, name.c_str(), 0777));
  if (created) TOLO_TRY_VOID(sync_directory(control));
  UniqueFd forward(::openat(control, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!forward) return std::unexpected(unfit_store_directory(control, name, errno));
  TOLO_TRY_VOID(admit_forward_directory(forward.get()));

  RecordsLockRef lock = TOLO_TRY(open_records_database(control, name, std::move(forward), true));
  RecordsDatabase database = TOLO_TRY(open_records_connection(std::move(lock), true, kForwardConnection));
  TOLO_TRY_VOID(verify_or_create_forward_schema(database, root_identity));
  return database;
}

namespace {

Result<std::optional<RecordsDatabase>> read_forward_records(int control, const Identity& root_identity) {
  using Opened = Result<std::optional<RecordsDatabase>>;
  const auto none = [] { return Opened(std::optional<RecordsDatabase>()); };
  auto forward = open_directory_at(control, kForwardDirectory);
  if (!forward) {
    if (forward.error().value() == ENOENT) return none();
    return std::unexpected(unfit_store_directory(control, kForwardDirectory, forward.error().value()));
  }
  TOLO_TRY_VOID(admit_forward_directory(forward->get()));
  // A store never created has nothing to tell; a journal without its
  // database is not a store this engine left.
  auto database_file = stat_held_entry(forward->get(), "records.sqlite3");
  if (!database_file) return std::unexpected(forward_error_with_source(database_file.error().message()));
  if (!database_file->has_value()) {
    auto journal = stat_held_entry(forward->get(), "records.sqlite3-journal");
    if (!journal) return std::unexpected(forward_error_with_source(journal.error().message()));
    if (journal->has_value())
      return std::unexpected(forward_error_with_source("records.sqlite3-journal stands without records.sqlite3"));
    return none();
  }

  // Planning changes nothing, so it never creates a lock file a cleanup
  // took away; it reads unlocked while none comes back.
  RecordsLockRef lock = TOLO_TRY(open_records_database(control, kForwardDirectory, std::move(*forward), false,
                                                       AbsentLockFile::read_unlocked));
  RecordsDatabase database = TOLO_TRY(open_records_connection(std::move(lock), false, kForwardConnection));
  if (TOLO_TRY(check_forward_schema(database.connection(), root_identity))) return none();
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  return std::optional<RecordsDatabase>(std::move(database));
}

}  // namespace

Result<std::optional<RecordsDatabase>> open_forward_records_to_read(const ResolvedTarget& target) {
  UniqueFd root = TOLO_TRY(open_plain_directory(target.canonical_path));
  const Identity root_identity = TOLO_TRY(stat_open_descriptor(root.get()));
  auto control = open_directory_held_or_at(root.get(), target.canonical_path, target.control_directory_name);
  if (!control)
    return control.error().value() == ENOENT ? Result<std::optional<RecordsDatabase>>(std::nullopt)
                                              : forward_failure(control.error().value(), root.get(),
                                                                target.control_directory_name);
  auto read = read_forward_records(control->get(), root_identity);
  if (!read) return std::unexpected(unopenable_store(std::move(read).error(), target, control->get()));
  return read;
}

std::optional<std::string> unopenable_store_way_out(const ResolvedTarget& target) {
  auto root = open_plain_directory(target.canonical_path);
  if (!root) return std::nullopt;
  auto root_identity = stat_open_descriptor(root->get());
  if (!root_identity) return std::nullopt;
  auto control = open_directory_held_or_at(root->get(), target.canonical_path, target.control_directory_name);
  if (!control) return std::nullopt;
  auto read = read_forward_records(control->get(), *root_identity);
  // A store that could not be read this time is no damaged one: nothing
  // moves it aside.
  if (read || read.error().code != ErrorCode::recovery_required || !proves_damage(read.error())) return std::nullopt;
  return unopenable_store_note(read.error(), target, control->get());
}

Result<bool> check_forward_schema(sqlite3* db, const Identity& root_identity) {
  auto application_id = query_integer(db, "PRAGMA application_id");
  if (!application_id) return forward_failure(application_id.error());
  auto user_version = query_integer(db, "PRAGMA user_version");
  if (!user_version) return forward_failure(user_version.error());
  auto schema = query_column(db, "SELECT sql FROM sqlite_schema ORDER BY name");
  if (!schema) return forward_failure(schema.error());

  if (*application_id == 0 && *user_version == 0 && schema->empty()) return true;
  const auto foreign = [] {
    return std::unexpected(with_failure(
        forward_error_with_source("its header and tables are not those of a forward store"), unparsable_content()));
  };
  if (*application_id != forward_schema::kApplicationId ||
      (*user_version != forward_schema::kCreatedVersion && *user_version != forward_schema::kCurrentVersion))
    return foreign();
  const std::string_view operations =
      *user_version == forward_schema::kCreatedVersion ? forward_schema::kOperationsV1 : forward_schema::kOperationsV2;
  const std::array<std::string_view, 4> expected = {forward_schema::kChanges, forward_schema::kOneActive, operations,
                                                    forward_schema::kOwner};
  if (schema->size() != expected.size()) return foreign();
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!(*schema)[i].has_value() || *(*schema)[i] != expected[i]) return foreign();

  auto owner = query_bytes(db, "SELECT identity FROM owner WHERE singleton=1");
  if (!owner) return forward_failure(owner.error());
  if (!owner->has_value())
    return std::unexpected(with_failure(
        forward_error_with_source(SqliteError{SQLITE_DONE, "the owner row is missing"}.text()), unparsable_content()));
  auto recorded = decode_bounded_json_value(**owner);
  if (!recorded)
    return std::unexpected(
        with_failure(forward_error_with_source("the owner row does not parse"), unparsable_content()));
  // A store copied along with its target, or a target directory made anew.
  if (*recorded != root_identity)
    return std::unexpected(with_failure(
        forward_error_with_source("it was made for another directory than this target"), unparsable_content()));
  return false;
}

Result<void> check_forward_integrity(const RecordsDatabase& database) {
  // A page that could not be read is among SQLite's findings too, and
  // proves nothing: the statement answers it as the I/O error it was.
  auto found = query_column(database.connection(), "PRAGMA integrity_check");
  if (!found) return forward_failure(found.error());
  if (found->size() == 1 && (*found)[0] == "ok") return {};
  // Its findings say where; the answer says what SQLite says of them.
  return forward_failure(SqliteError{SQLITE_CORRUPT, sqlite3_errstr(SQLITE_CORRUPT)});
}

Result<void> verify_or_create_forward_schema(const RecordsDatabase& database, const Identity& root_identity) {
  sqlite3* db = database.connection();
  const bool fresh = TOLO_TRY(check_forward_schema(db, root_identity));

  auto mode = query_bytes(db, "PRAGMA journal_mode=DELETE");
  if (!mode) return forward_failure(mode.error());
  if (!mode->has_value() || **mode != "delete") return forward_failure();
  if (auto set = execute_batch(db, "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536; PRAGMA secure_delete=ON;");
      !set)
    return forward_failure(set.error());

  if (fresh) {
    const std::string owner_identity = TOLO_TRY(encode_identity_pair(root_identity));
    auto create = [&]() -> SqliteResult<void> {
      for (std::string_view sql : {std::string_view("BEGIN IMMEDIATE"), forward_schema::kOwner,
                                   forward_schema::kOperationsV1, forward_schema::kOneActive, forward_schema::kChanges}) {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto ran = stmt->run(); !ran) return ran;
      }
      auto insert = Statement::prepare(db, "INSERT INTO owner VALUES (1,?1)");
      if (!insert) return std::unexpected(insert.error());
      if (auto bound = insert->bind_blob(1, owner_identity); !bound) return bound;
      if (auto ran = insert->run(); !ran) return ran;
      for (const std::string& sql :
           {pragma_assignment("application_id", forward_schema::kApplicationId),
            pragma_assignment("user_version", forward_schema::kCreatedVersion), std::string("COMMIT")}) {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto ran = stmt->run(); !ran) return ran;
      }
      return {};
    };
    if (auto created = create(); !created) return forward_failure(created.error());
  }
  return begin_records_session(database.lock());
}

Result<void> migrate_forward_operations_table(sqlite3* connection) {
  if (auto ran = execute_batch(connection, std::string(forward_schema::kMigratingOperations).c_str()); !ran)
    return forward_failure(ran.error());
  if (auto ran = execute_batch(connection,
                               "INSERT INTO migrating_operations SELECT * FROM operations; DROP TABLE operations; ALTER "
                               "TABLE migrating_operations RENAME TO operations;");
      !ran)
    return forward_failure(ran.error());
  if (auto ran = execute_batch(connection, std::string(forward_schema::kOneActive).c_str()); !ran)
    return forward_failure(ran.error());
  if (auto ran = execute_batch(connection, pragma_assignment("user_version", forward_schema::kCurrentVersion).c_str());
      !ran)
    return forward_failure(ran.error());
  return {};
}

Result<void> commit_forward_transaction(const RecordsDatabase& database) {
  if (auto ran = execute_batch(database.connection(), "COMMIT"); !ran) return forward_failure(ran.error());
  return begin_records_session(database.lock());
}

Result<void> recheck_held_directory(const ForwardStore& store) {
  // Looked up, not opened: the root's path (its parent resolved as usual,
  // the root itself never through a link) must still lead to the root held,
  // and so the control directory's name beneath the held root to the one
  // held.
  // A directory swapped at either name is named with what stands there now
  // and the way back, after the fixed text.
  const auto swapped = [](std::string_view path, int held_fd) -> std::optional<ProviderError> {
    std::optional<ProviderError> found = swapped_from_held(path, held_fd);
    if (!found) return std::nullopt;
    ProviderError error = forward_configuration_changed_error();
    // Named here with its way out, not as an entry to move.
    error.add(found->cause->text());
    error.way_out = std::move(found->way_out);
    error.mark = found->mark;
    return error;
  };
  struct stat root {};
  if (::fstatat(AT_FDCWD, store.root_path().c_str(), &root, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
    return std::unexpected(forward_error_at_path(errno, lossy_utf8(store.root_path())));
  if (std::optional<ProviderError> error = swapped(store.root_path(), store.root_fd()))
    return std::unexpected(std::move(*error));
  if (identity_of(root) != store.root_identity()) return forward_failure();
  struct stat control {};
  if (::fstatat(store.root_fd(), store.control_name().c_str(), &control, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
    return forward_failure(errno, store.root_fd(), store.control_name());
  if (std::optional<ProviderError> error =
          swapped(join_path(store.root_path(), store.control_name()), store.control_fd()))
    return std::unexpected(std::move(*error));
  if (identity_of(control) != store.control_identity()) return forward_failure();
  return verify_target_lock_unchanged(store.target_lock());
}

}  // namespace tolo
