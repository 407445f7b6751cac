#pragma once
// The forward store's file format: header values and the exact schema texts
// SQLite keeps in sqlite_schema. A store is recognised only when these
// match byte for byte.

#include <cstdint>
#include <string_view>

namespace tolo::forward_schema {

// The big-endian bytes of "QAFW".
inline constexpr std::int64_t kApplicationId = 0x51414657;
inline constexpr int kCreatedVersion = 1;
inline constexpr int kCurrentVersion = 2;

inline constexpr std::string_view kOwner =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), identity BLOB NOT NULL) STRICT";
inline constexpr std::string_view kOperationsV1 =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB NOT "
    "NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('applying','finishing','completed')), active INTEGER "
    "CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
// Version 2 is the text SQLite keeps after the migration renames the table,
// hence the quoted name.
inline constexpr std::string_view kOperationsV2 =
    "CREATE TABLE \"operations\" (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context BLOB "
    "NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('prepared','applying','finishing','completed')), "
    "active INTEGER CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
// The migration creates the version-2 table under this name first.
inline constexpr std::string_view kMigratingOperations =
    "CREATE TABLE migrating_operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, admission BLOB NOT NULL, context "
    "BLOB NOT NULL, stage BLOB, phase TEXT NOT NULL CHECK(phase IN ('prepared','applying','finishing','completed')), "
    "active INTEGER CHECK(active=1), outcome BLOB, CHECK((active IS NULL)=(phase='completed'))) STRICT, WITHOUT ROWID";
inline constexpr std::string_view kOneActive =
    "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";
inline constexpr std::string_view kChanges =
    "CREATE TABLE changes (operation TEXT NOT NULL, sequence INTEGER NOT NULL, metadata BLOB NOT NULL, payload BLOB, "
    "PRIMARY KEY(operation,sequence)) STRICT, WITHOUT ROWID";

}  // namespace tolo::forward_schema
