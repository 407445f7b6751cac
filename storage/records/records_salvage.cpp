#include "storage/records/records_salvage.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>

namespace tolo {

namespace {

// "file:" and the path with every byte but the unreserved ones and "/"
// escaped, then the immutable switch.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

SalvagedRows salvage_rows(const std::string& path, std::string_view sql, int columns) {
  SalvagedRows salvaged;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return salvaged;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(immutable_uri(path).c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (opened == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK && stmt) {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < columns; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        row.emplace_back(std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      }
      salvaged.rows.push_back(std::move(row));
    }
    salvaged.whole = rc == SQLITE_DONE;
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return salvaged;
}

}  // namespace tolo
