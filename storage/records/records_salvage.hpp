#pragma once
// What a records store that is moved aside for damage still tells: the rows
// a query reads from its database before the damage stops it. The file is
// opened read only and as immutable (no lock taken, no journal read or
// rolled back, nothing written), and never through a link at its own name.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolo {

struct SalvagedRows {
  // Each row's columns as bytes (text or blob alike), none for NULL.
  std::vector<std::vector<std::optional<std::string>>> rows;
  // The query ran to its end: no row was lost to a failure.
  bool whole = false;
};

// The rows `sql` (a constant query of `columns` columns) reads from the
// database file at `path`, up to the first failure; none and not whole when
// the file cannot be opened or the query cannot be prepared.
SalvagedRows salvage_rows(const std::string& path, std::string_view sql, int columns);

}  // namespace tolo
