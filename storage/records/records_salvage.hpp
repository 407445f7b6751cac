#pragma once
// What a records store that is moved aside for damage still tells: the rows
// a query reads from its database before the damage stops it. The store is
// reached as every store is, through its directory held open beneath its
// parent and the records file-access layer, never through a link; it is
// read only and as immutable (no lock taken, "records.lock" not looked at,
// no journal read or rolled back, nothing written).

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
// database of the store in the directory `directory` beneath the open
// directory `parent`, up to the first failure; none and not whole when the
// store or its database cannot be opened or the query cannot be prepared.
SalvagedRows salvage_rows(int parent, std::string_view directory, std::string_view sql, int columns);

}  // namespace tolo
