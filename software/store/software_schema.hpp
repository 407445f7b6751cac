#pragma once
// The software store's file format: header values and the exact schema
// texts SQLite keeps in sqlite_schema.

#include <cstdint>
#include <string_view>

namespace tolo::software_schema {

// The big-endian bytes of "QARN".
inline constexpr std::int64_t kApplicationId = 0x5141524E;
// Version 1 has no operations table; every writer leaves version 2.
inline constexpr int kVersionWithoutOperations = 1;
inline constexpr int kCurrentVersion = 2;

inline constexpr std::string_view kOwner =
    "CREATE TABLE owner (singleton INTEGER PRIMARY KEY CHECK(singleton=1), root TEXT NOT NULL) STRICT";
inline constexpr std::string_view kRecords =
    "CREATE TABLE records (kind TEXT NOT NULL CHECK(kind IN "
    "('installation','preparation','removal','switch','receipt')), command TEXT NOT NULL, version TEXT NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(kind,command,version)) STRICT, WITHOUT ROWID";
inline constexpr std::string_view kOperations =
    "CREATE TABLE operations (id TEXT PRIMARY KEY, digest TEXT NOT NULL, active INTEGER CHECK(active=1), intent BLOB "
    "NOT NULL, outcome BLOB, CHECK((active IS NULL)=(outcome IS NOT NULL))) STRICT, WITHOUT ROWID";
inline constexpr std::string_view kOneActive =
    "CREATE UNIQUE INDEX one_active ON operations(active) WHERE active IS NOT NULL";

}  // namespace tolo::software_schema
