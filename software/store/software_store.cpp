#include "software/store/software_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "software/prefix/control_directory.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/records/held_entry.hpp"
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
  return std::unexpected(software_record_error_with_source(error.text()));
}

// A copy or leftover of the store directory beside it would be mistaken for
// the store by whoever looks at the prefix next; refuse to work next to one.
Result<void> refuse_store_lookalikes(int prefix) {
  DirectoryListing listing = TOLO_TRY(map_open_error(DirectoryListing::open(prefix)));
  const std::string lookalike = std::string(kSoftwareControlDirectory) + "-";
  while (true) {
    std::optional<std::string> name = TOLO_TRY(map_metadata_error(listing.next()));
    if (!name) return {};
    if (name->starts_with(lookalike)) return software_failure();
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

Result<std::optional<SoftwareRecords>> open_software_records(int prefix, bool writer) {
  TOLO_TRY_VOID(refuse_store_lookalikes(prefix));
  if (writer) {
    const std::string name(kSoftwareControlDirectory);
    if (::mkdirat(prefix, name.c_str(), 0777) == 0)
      TOLO_TRY_VOID(sync_prefix_directory(prefix));
    else if (errno != EEXIST)
      return std::unexpected(software_record_error_from(errno_code(errno)));
  }
  TOLO_TRY_VOID(check_software_control_dir(prefix));
  std::optional<UniqueFd> store = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  if (!store) return std::optional<SoftwareRecords>{};

  if (!writer) {
    auto database = stat_held_entry(store->get(), "records.sqlite3");
    if (!database) return std::unexpected(software_record_error_from(database.error()));
    if (!database->has_value()) {
      auto journal = stat_held_entry(store->get(), "records.sqlite3-journal");
      if (!journal) return std::unexpected(software_record_error_from(journal.error()));
      if (!journal->has_value()) return std::optional<SoftwareRecords>{};
      return software_failure();
    }
  }

  RecordsLockRef lock =
      TOLO_TRY(open_records_database(prefix, kSoftwareControlDirectory, std::move(*store), writer));
  TOLO_TRY_VOID(check_software_control_dir(prefix));
  RecordsDatabase database = TOLO_TRY(open_records_connection(std::move(lock), writer, kSoftwareConnection));
  std::optional<int> version = TOLO_TRY(ensure_software_schema(database.connection(), prefix, writer));
  if (!version) return std::optional<SoftwareRecords>{};
  TOLO_TRY_VOID(begin_records_session(database.lock()));
  return std::optional<SoftwareRecords>{SoftwareRecords{std::move(database), *version}};
}

Result<std::optional<int>> ensure_software_schema(sqlite3* db, int prefix, bool writer) {
  auto application_id = query_integer(db, "PRAGMA application_id");
  if (!application_id) return software_failure(application_id.error());
  auto user_version = query_integer(db, "PRAGMA user_version");
  if (!user_version) return software_failure(user_version.error());
  auto schema = query_column(db, "SELECT sql FROM sqlite_schema ORDER BY name");
  if (!schema) return software_failure(schema.error());

  std::string root;
  identity_to_json(TOLO_TRY(stat_identity(prefix)), root);

  if (*application_id == 0 && *user_version == 0 && schema->empty()) {
    if (!writer) return std::optional<int>{};
    TOLO_TRY_VOID(apply_durability_pragmas(db));
    auto create = [&]() -> SqliteResult<void> {
      if (auto ran = run_statements(db, {"BEGIN IMMEDIATE", software_schema::kOwner, software_schema::kRecords,
                                         software_schema::kOperations, software_schema::kOneActive});
          !ran)
        return ran;
      auto insert = Statement::prepare(db, "INSERT INTO owner VALUES (1,?1)");
      if (!insert) return std::unexpected(insert.error());
      if (auto bound = insert->bind_text(1, root); !bound) return bound;
      if (auto ran = insert->run(); !ran) return ran;
      const std::string application = pragma_assignment("application_id", software_schema::kApplicationId);
      const std::string version = pragma_assignment("user_version", software_schema::kCurrentVersion);
      return run_statements(db, {application, version, "COMMIT"});
    };
    if (auto created = create(); !created) return software_failure(created.error());
    return std::optional<int>{software_schema::kCurrentVersion};
  }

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

  auto owner = query_bytes(db, "SELECT root FROM owner WHERE singleton=1");
  if (!owner) return software_failure(owner.error());
  if (!owner->has_value()) return software_failure(SqliteError{SQLITE_DONE, "the owner row is missing"});
  if (**owner != root) return software_failure();

  const int found_version = version_one ? software_schema::kVersionWithoutOperations : software_schema::kCurrentVersion;
  if (!writer) return std::optional<int>{found_version};

  TOLO_TRY_VOID(apply_durability_pragmas(db));
  if (version_one) {
    const std::string version = pragma_assignment("user_version", software_schema::kCurrentVersion);
    if (auto ran = run_statements(
            db, {"BEGIN IMMEDIATE", software_schema::kOperations, software_schema::kOneActive, version, "COMMIT"});
        !ran)
      return software_failure(ran.error());
  }
  return std::optional<int>{software_schema::kCurrentVersion};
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
