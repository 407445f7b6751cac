#pragma once
// Reading an operation's recorded changes back, in sequence order, with every
// bound the writer kept checked again; and proving that every recorded entry
// of the target still stands as it stood at admission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/records/change_records.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/records/records_database.hpp"
#include "storage/records/sqlite_statement.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

struct ChangeRecord {
  std::uint32_t sequence = 0;
  std::string path;
  Observation before;                // as observed at admission
  std::optional<DesiredFile> image;  // none: the entry is removed
};

// The operation's rows: sequences 0, 1, ... without a gap, at most 8192,
// metadata that decodes, an after-image that agrees with its payload
// (length, digest, at most 32 MiB, mode 0o400..0o777) or a removal without
// one, and payloads of at most 96 MiB together. Anything else is the forward
// catch-all.
Result<std::vector<ChangeRecord>> load_recorded_changes(const RecordsDatabase& database,
                                                        std::string_view operation_id);

// A recorded change without its payload: what proving an entry, and
// deciding whether it still needs its image, takes.
struct RecordedChange {
  std::uint32_t sequence = 0;
  std::string path;
  Observation before;
  std::optional<AfterImage> after;  // none: the entry is removed
};

// The rows checked as load_recorded_changes checks them, but the payloads
// left unread: each one's presence and length must agree with the
// after-image, and the lengths keep within the same totals. A payload's
// digest is checked when it is read (RecordedImages).
Result<std::vector<RecordedChange>> load_recorded_metadata(const RecordsDatabase& database,
                                                           std::string_view operation_id);

// The payloads of chosen changes of an operation, read in one pass over the
// store in sequence order; nothing else of the store is read meanwhile.
class RecordedImages {
 public:
  // `sequences` ascending, each below 8192.
  static Result<RecordedImages> open(const RecordsDatabase& database, std::string_view operation_id,
                                     const std::vector<std::uint32_t>& sequences);

  // The image of the next change chosen, which must be `change`: its
  // payload, whose length and digest must be those of its after-image, with
  // that image's mode. The last one chosen ends the read, which a failure
  // met as it ends fails.
  Result<DesiredFile> next(const RecordedChange& change);

 private:
  RecordedImages(std::string operation_id, Statement select, std::uint32_t last);
  std::string operation_id_;
  Statement select_;
  std::uint32_t last_;  // the last sequence chosen
};

// Every recorded entry, observed afresh under the target root, equals its
// recorded before-observation exactly; else the forward catch-all.
Result<void> compare_recorded_changes(const ForwardStore& store, std::string_view operation_id);
// The same over the rows read as load_recorded_metadata reads them, for a
// step that does not go on to use the payloads.
Result<void> compare_recorded_before_states(const ForwardStore& store, std::string_view operation_id);

}  // namespace tolo::forward
