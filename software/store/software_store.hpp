#pragma once
// The software store: the records store of a prefix, "records.sqlite3" in
// the prefix's ".olvent-software" directory. Readers share "records.lock"
// and may find no store at all; a writer holds it exclusively, creates the
// store when missing and upgrades a version-1 store to version 2. The store
// is bound to the prefix directory by identity through its owner row.
//
// Every failure of its own is the software catch-all error; the records
// opener's errors pass through unchanged.

#include <sqlite3.h>

#include <optional>

#include "platform/errors.hpp"
#include "storage/records/records_database.hpp"

namespace tolo {

// An open software store and its schema version (1 or 2) as the opener
// found or left it; a writer always leaves 2. Dropping it closes the
// connection and then releases "records.lock".
struct SoftwareRecords {
  RecordsDatabase database;
  int schema_version = 0;
};

// Opens the software store of the prefix open at `prefix`. A reader gets
// none when there is nothing to read (no ".olvent-software", no database
// file, or an empty one) and creates nothing; a writer always gets the store
// or an error. Refuses a prefix holding an entry named ".olvent-software-"
// followed by anything, a store directory holding anything but the store's
// own files, a journal without its database (reader), and a database whose
// header, schema or owner row are not the software store's.
Result<std::optional<SoftwareRecords>> open_software_records(int prefix, bool writer);

// Creates (writer, empty database) or checks the schema and owner row, and
// upgrades a version-1 store when writing. Gives the schema version, or
// none when a reader finds an empty database.
Result<std::optional<int>> ensure_software_schema(sqlite3* connection, int prefix, bool writer);

// Rollback-journal mode DELETE (the answer must be "delete"),
// synchronous=EXTRA and max_page_count=65536.
Result<void> apply_durability_pragmas(sqlite3* connection);

}  // namespace tolo
