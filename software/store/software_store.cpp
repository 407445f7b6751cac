#include "software/store/software_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/bounded_read.hpp"
#include "storage/records/held_entry.hpp"
#include "storage/records/journal_playback.hpp"
#include "software/store/software_schema.hpp"
#include "storage/records/sqlite_statement.hpp"

namespace tolo {

namespace {

const RecordsConnectionParameters kSoftwareConnection{
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
    SQLITE_OPEN_READONLY,
    17'825'792,
    make_software_record_error,
};

std::unexpected<ProviderError> software_failure() { return std::unexpected(make_software_record_error()); }
std::unexpected<ProviderError> software_failure(const SqliteError& error) {
  return std::unexpected(software_sqlite_error(error));
}

// A copy or leftover of the store directory beside it would be mistaken for
// the store by whoever looks at the prefix next; refuse to work next to one.
Result<void> refuse_store_lookalikes(int prefix) {
  auto listing = DirectoryListing::open(prefix);
  if (!listing) return std::unexpected(software_call_error_on(prefix, listing.error()));
  const std::string lookalike = std::string(kSoftwareControlDirectory) + "-";
  while (true) {
    auto name = listing->next();
    if (!name) return std::unexpected(software_call_error_on(prefix, name.error()));
    if (!*name) return {};
    if ((*name)->starts_with(lookalike)) return software_failure();
  }
}

std::string pragma_assignment(std::string_view pragma, std::int64_t value) {
  return fmt::format("PRAGMA {}={}", pragma, value);
}

SqliteResult<void> run_statements(sqlite3* db, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ran = stmt->run(); !ran) return ran;
  }
  return {};
}

}  // namespace

struct SoftwareWriteState {
  // The next record write is left uncommitted (deferred_software_write).
  bool defer_next = false;
};

struct HeldSoftwareStore::State {
  Identity prefix;
  std::shared_ptr<SoftwareWriteState> writes = std::make_shared<SoftwareWriteState>();
  // None while the prefix has no store; shared with every handle served.
  std::shared_ptr<RecordsDatabase> database;
  // 0 for an empty database, else 1 or 2 as found or brought current.
  int schema_version = 0;
  // The schema was created in a transaction that has not ended yet.
  bool creation_uncommitted = false;
};

namespace {

std::vector<HeldSoftwareStore::State*>& held_stores() {
  static std::vector<HeldSoftwareStore::State*> stores;
  return stores;
}

HeldSoftwareStore::State* find_held_store(const Identity& prefix) {
  for (HeldSoftwareStore::State* held : held_stores())
    if (held->prefix == prefix) return held;
  return nullptr;
}

// Rolls back a transaction that did not reach its COMMIT, so that a held
// connection is never left inside one.
class OpenTransaction {
 public:
  explicit OpenTransaction(sqlite3* db) : db_(db) {}
  ~OpenTransaction() {
    if (!done_ && sqlite3_get_autocommit(db_) == 0) (void)execute_batch(db_, "ROLLBACK");
  }
  void done() { done_ = true; }

 private:
  sqlite3* db_;
  bool done_ = false;
};

// The store directory's contents, and no journal without its database;
// none when there is no database to open.
Result<std::optional<UniqueFd>> examine_store_directory(int prefix) {
  TOLO_TRY_VOID(check_software_control_dir(prefix));
  std::optional<UniqueFd> store = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  if (!store) return store;
  auto database = stat_held_entry(store->get(), "records.sqlite3");
  if (!database) return std::unexpected(software_record_error_from(database.error()));
  if (database->has_value()) return store;
  auto journal = stat_held_entry(store->get(), "records.sqlite3-journal");
  if (!journal) return std::unexpected(software_record_error_from(journal.error()));
  if (journal->has_value()) return software_failure();
  return std::optional<UniqueFd>{};
}

Result<std::optional<int>> ensure_schema(sqlite3* db, int prefix, bool writer, bool leave_creation_open);
Result<int> read_software_schema(sqlite3* db, int prefix);

// The most a store file may hold, as check_software_control_dir admits.
constexpr std::size_t kSoftwareStoreFileLimit = std::size_t{256} << 20;

// The whole of the store file `name` in the store directory open at
// `store` (at most the store's size limit); none when it is not there.
Result<std::optional<std::string>> read_store_file(int store, const char* name) {
  UniqueFd file(::openat(store, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(software_call_error_at(store, name, errno_code(errno)));
  }
  auto bytes = read_bounded_open_file(file.get(), kSoftwareStoreFileLimit);
  if (!bytes) return std::unexpected(software_record_error_with_source(bytes.error().system_worded_cause()));
  return std::optional<std::string>(std::move(*bytes));
}

// The store's bytes with the journal a stopped writer left played back;
// none when there is no such journal (the store is read as it stands).
// Read under the shared "records.lock", which no writer holds meanwhile.
Result<std::optional<std::string>> played_back_store(int store) {
  std::optional<std::string> journal = TOLO_TRY(read_store_file(store, "records.sqlite3-journal"));
  if (!journal || journal->empty()) return std::optional<std::string>{};
  std::optional<std::string> database = TOLO_TRY(read_store_file(store, "records.sqlite3"));
  if (!database) return software_failure();
  return play_back_journal(std::move(*database), *journal);
}

Result<std::optional<SoftwareRecords>> open_unheld(int prefix, bool writer, bool leave_creation_open = false) {
  TOLO_TRY_VOID(refuse_store_lookalikes(prefix));
  if (writer) {
    const std::string name(kSoftwareControlDirectory);
    if (const int err = make_directory(prefix, name, 0777); err == 0)
      TOLO_TRY_VOID(sync_prefix_directory(prefix));
    else if (err != EEXIST)
      return fail_write(err, prefix);
  }
  std::optional<UniqueFd> store = TOLO_TRY(examine_store_directory(prefix));
  if (!store && writer) store = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  if (!store) return std::optional<SoftwareRecords>{};

  std::optional<UniqueFd> examined;
  if (!writer) examined = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  RecordsLockRef lock =
      TOLO_TRY(open_records_database(prefix, kSoftwareControlDirectory, std::move(*store), writer));
  TOLO_TRY_VOID(check_software_control_dir(prefix));
  // A reader that meets the journal of a writer that stopped reads the
  // store as that journal leaves it once played back, writing nothing.
  std::optional<std::string> image;
  if (examined) image = TOLO_TRY(played_back_store(examined->get()));
  RecordsDatabase database = image ? TOLO_TRY(open_records_image(std::move(lock), *image, kSoftwareConnection))
                                   : TOLO_TRY(open_records_connection(std::move(lock), writer, kSoftwareConnection));
  std::optional<int> version = TOLO_TRY(ensure_schema(database.connection(), prefix, writer, leave_creation_open));
  if (!version) return std::optional<SoftwareRecords>{};
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  return std::optional<SoftwareRecords>{
      SoftwareRecords{std::make_shared<RecordsDatabase>(std::move(database)), *version}};
}

// An open of a held store: the same checks as a fresh open, on the held
// connection; a writer's open first brings the store to the current
// version (creating it when the prefix had none).
Result<std::optional<SoftwareRecords>> open_held(HeldSoftwareStore::State& held, int prefix, bool writer) {
  if (!held.database) {
    // A store created for a deferred write is created in that write's
    // transaction: a stop before it commits leaves no schema, as a stop
    // before the creation would.
    const bool defer = writer && std::exchange(held.writes->defer_next, false);
    std::optional<SoftwareRecords> opened = TOLO_TRY(open_unheld(prefix, writer, defer));
    if (!writer || !opened) return opened;
    held.database = opened->database;
    held.schema_version = opened->schema_version;
    held.creation_uncommitted = defer;
    opened->writes = held.writes;
    return opened;
  }
  if (held.creation_uncommitted && sqlite3_get_autocommit(held.database->connection()) != 0) {
    // The transaction that created the schema has ended, committed or not.
    held.creation_uncommitted = false;
    held.schema_version = TOLO_TRY(read_software_schema(held.database->connection(), prefix));
  }
  TOLO_TRY_VOID(refuse_store_lookalikes(prefix));
  TOLO_TRY_VOID(check_software_control_dir(prefix));
  TOLO_TRY_VOID(begin_records_session(held.database->lock()));
  if (writer && held.schema_version != software_schema::kCurrentVersion) {
    std::optional<int> version = TOLO_TRY(ensure_software_schema(held.database->connection(), prefix, true));
    if (!version) return software_failure();
    held.schema_version = *version;
    TOLO_TRY_VOID(begin_records_session(held.database->lock()));
  }
  if (held.schema_version == 0) return std::optional<SoftwareRecords>{};
  return std::optional<SoftwareRecords>{SoftwareRecords{held.database, held.schema_version, held.writes}};
}

// The version as found: 0 for an empty database, else 1 or 2, the owner row
// naming this prefix; anything else is refused.
Result<int> read_software_schema(sqlite3* db, int prefix) {
  auto application_id = query_integer(db, "PRAGMA application_id");
  if (!application_id) return software_failure(application_id.error());
  auto user_version = query_integer(db, "PRAGMA user_version");
  if (!user_version) return software_failure(user_version.error());
  auto schema = query_column(db, "SELECT sql FROM sqlite_schema ORDER BY name");
  if (!schema) return software_failure(schema.error());
  if (*application_id == 0 && *user_version == 0 && schema->empty()) return 0;

  auto texts_equal = [&](std::initializer_list<std::string_view> expected) {
    if (schema->size() != expected.size()) return false;
    std::size_t i = 0;
    for (std::string_view text : expected) {
      const std::optional<std::string>& found = (*schema)[i++];
      if (!found || *found != text) return false;
    }
    return true;
  };
  const bool version_one = *user_version == software_schema::kVersionWithoutOperations &&
                           *application_id == software_schema::kApplicationId &&
                           texts_equal({software_schema::kOwner, software_schema::kRecords});
  const bool version_two = *user_version == software_schema::kCurrentVersion &&
                           *application_id == software_schema::kApplicationId &&
                           texts_equal({software_schema::kOneActive, software_schema::kOperations,
                                        software_schema::kOwner, software_schema::kRecords});
  if (!version_one && !version_two) return software_failure();

  std::string root;
  identity_to_json(TOLO_TRY(stat_identity(prefix)), root);
  auto owner = query_bytes(db, "SELECT root FROM owner WHERE singleton=1");
  if (!owner) return software_failure(owner.error());
  if (!owner->has_value()) return software_failure(SqliteError{SQLITE_DONE, "the owner row is missing"});
  if (**owner != root) return fail_prefix_identity(prefix);
  return version_one ? software_schema::kVersionWithoutOperations : software_schema::kCurrentVersion;
}

}  // namespace

Result<std::optional<SoftwareRecords>> open_software_records(int prefix, bool writer) {
  if (!held_stores().empty())
    if (HeldSoftwareStore::State* held = find_held_store(TOLO_TRY(stat_identity(prefix))))
      return open_held(*held, prefix, writer);
  return open_unheld(prefix, writer);
}

Result<std::optional<int>> ensure_software_schema(sqlite3* db, int prefix, bool writer) {
  return ensure_schema(db, prefix, writer, false);
}

namespace {

Result<std::optional<int>> ensure_schema(sqlite3* db, int prefix, bool writer, bool leave_creation_open) {
  const int found = TOLO_TRY(read_software_schema(db, prefix));
  if (!writer) {
    if (found == 0) return std::optional<int>{};
    return std::optional<int>{found};
  }
  TOLO_TRY_VOID(apply_durability_pragmas(db));
  if (found == software_schema::kCurrentVersion) return std::optional<int>{found};

  OpenTransaction transaction(db);
  SqliteResult<void> ran;
  if (found == 0) {
    std::string root;
    identity_to_json(TOLO_TRY(stat_identity(prefix)), root);
    ran = [&]() -> SqliteResult<void> {
      if (auto began = run_statements(db, {"BEGIN IMMEDIATE", software_schema::kOwner, software_schema::kRecords,
                                           software_schema::kOperations, software_schema::kOneActive});
          !began)
        return began;
      auto insert = Statement::prepare(db, "INSERT INTO owner VALUES (1,?1)");
      if (!insert) return std::unexpected(insert.error());
      if (auto bound = insert->bind_text(1, root); !bound) return bound;
      if (auto inserted = insert->run(); !inserted) return inserted;
      const std::string application = pragma_assignment("application_id", software_schema::kApplicationId);
      const std::string version = pragma_assignment("user_version", software_schema::kCurrentVersion);
      if (leave_creation_open) return run_statements(db, {application, version});
      return run_statements(db, {application, version, "COMMIT"});
    }();
  } else {
    const std::string version = pragma_assignment("user_version", software_schema::kCurrentVersion);
    ran = run_statements(
        db, {"BEGIN IMMEDIATE", software_schema::kOperations, software_schema::kOneActive, version, "COMMIT"});
  }
  if (!ran) return software_failure(ran.error());
  transaction.done();
  return std::optional<int>{software_schema::kCurrentVersion};
}

}  // namespace

HeldSoftwareStore::HeldSoftwareStore(HeldSoftwareStore&& other) noexcept : state_(std::move(other.state_)) {}

HeldSoftwareStore::HeldSoftwareStore() = default;

HeldSoftwareStore::~HeldSoftwareStore() { release(); }

HeldSoftwareStore& HeldSoftwareStore::operator=(HeldSoftwareStore&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void HeldSoftwareStore::release() noexcept {
  if (!state_) return;
  // A write deferred to a write that never came is as durable as it would
  // have been on its own, only later.
  if (state_->database && sqlite3_get_autocommit(state_->database->connection()) == 0)
    (void)execute_batch(state_->database->connection(), "COMMIT");
  std::erase(held_stores(), state_.get());
  state_.reset();
}

Result<HeldSoftwareStore> hold_software_store(int prefix) {
  auto state = std::make_unique<HeldSoftwareStore::State>();
  state->prefix = TOLO_TRY(stat_identity(prefix));
  if (find_held_store(state->prefix)) return software_failure();
  TOLO_TRY_VOID(refuse_store_lookalikes(prefix));
  std::optional<UniqueFd> store = TOLO_TRY(examine_store_directory(prefix));
  if (store) {
    RecordsLockRef lock = TOLO_TRY(open_records_database(prefix, kSoftwareControlDirectory, std::move(*store), true));
    TOLO_TRY_VOID(check_software_control_dir(prefix));
    RecordsDatabase database = TOLO_TRY(open_records_connection(std::move(lock), true, kSoftwareConnection));
    state->schema_version = TOLO_TRY(read_software_schema(database.connection(), prefix));
    TOLO_TRY_VOID(apply_durability_pragmas(database.connection()));
    TOLO_TRY_VOID(begin_records_session(database.lock()));
    state->database = std::make_shared<RecordsDatabase>(std::move(database));
  }
  HeldSoftwareStore held;
  held.state_ = std::move(state);
  held_stores().push_back(held.state_.get());
  return held;
}

Result<void> deferred_software_write(int prefix, const std::function<Result<void>()>& write) {
  HeldSoftwareStore::State* held =
      held_stores().empty() ? nullptr : find_held_store(TOLO_TRY(stat_identity(prefix)));
  if (!held) return write();
  held->writes->defer_next = true;
  Result<void> written = write();
  // A write that failed before its statement defers nothing after it.
  held->writes->defer_next = false;
  return written;
}

Result<void> commit_deferred_software_writes(int prefix) {
  if (held_stores().empty()) return {};
  HeldSoftwareStore::State* held = find_held_store(TOLO_TRY(stat_identity(prefix)));
  if (!held) return {};
  held->writes->defer_next = false;
  if (!held->database || sqlite3_get_autocommit(held->database->connection()) != 0) return {};
  if (auto committed = execute_batch(held->database->connection(), "COMMIT"); !committed)
    return software_failure(committed.error());
  return begin_records_session(held->database->lock());
}

Result<SoftwareWrite> begin_software_write(const SoftwareRecords& store) {
  SoftwareWrite write;
  if (store.writes && std::exchange(store.writes->defer_next, false)) {
    write.deferred = true;
    if (sqlite3_get_autocommit(store.connection()) != 0)
      if (auto began = execute_batch(store.connection(), "BEGIN IMMEDIATE"); !began) return software_failure(began.error());
  }
  return write;
}

Result<void> finish_software_write(const SoftwareRecords& store, SoftwareWrite write) {
  if (write.deferred || sqlite3_get_autocommit(store.connection()) != 0) return {};
  if (auto committed = execute_batch(store.connection(), "COMMIT"); !committed)
    return software_failure(committed.error());
  return {};
}

Result<void> begin_software_transaction(const SoftwareRecords& store) {
  if (store.writes) store.writes->defer_next = false;
  if (sqlite3_get_autocommit(store.connection()) == 0) return {};
  if (auto began = execute_batch(store.connection(), "BEGIN IMMEDIATE"); !began) return software_failure(began.error());
  return {};
}

bool software_store_may_exist(int prefix) {
  auto store = open_entry_if_present(prefix, kSoftwareControlDirectory);
  if (!store) return true;
  if (!*store) return false;
  for (const char* name : {"records.sqlite3", "records.sqlite3-journal"}) {
    struct stat st {};
    if (::fstatat((*store)->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
  }
  return false;
}

Result<void> apply_durability_pragmas(sqlite3* db) {
  auto mode = query_bytes(db, "PRAGMA journal_mode=DELETE");
  if (!mode) return software_failure(mode.error());
  if (!mode->has_value() || **mode != "delete") return software_failure();
  if (auto set = execute_batch(db, "PRAGMA synchronous=EXTRA; PRAGMA max_page_count=65536;"); !set)
    return software_failure(set.error());
  return {};
}

}  // namespace tolo
