#pragma once
// Reading an operation's recorded changes back, in sequence order, with every
// bound the writer kept checked again; and proving that every recorded entry
// of the target still stands as it stood at admission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/records/records_database.hpp"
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

// Every recorded entry, observed afresh under the target root, equals its
// recorded before-observation exactly; else the forward catch-all.
Result<void> compare_recorded_changes(const ForwardStore& store, std::string_view operation_id);

}  // namespace tolo::forward
