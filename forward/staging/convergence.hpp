#pragma once
// Bringing one recorded entry from its before-state to its desired image, or
// to absence, so that a run stopped at any point and run again finishes the
// work: the new bytes are written and synced under a staging name in the
// transaction directory and moved over the entry with one rename (or the
// entry is unlinked), then the entry's directory and the transaction
// directory are synced. Every step first proves that the entry is still in
// its recorded before-state or already in its desired state; anything else
// is the forward catch-all.

#include <optional>
#include <string_view>

#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

// One entry to converge beneath an anchor directory (the target root for
// recorded changes, the control directory for "journal.json").
struct EntryChange {
  std::string_view path;
  const Observation& before;
  const DesiredFile* image;  // null: remove the entry
};

// The staging name of journal.json; a recorded change stages under its
// sequence in decimal.
inline constexpr std::string_view kJournalStagingName = "guard";

Result<void> converge_entry(int anchor_fd, int transaction_fd, std::string_view staging_name,
                            const EntryChange& change);

// Every parent directory recorded in `before` is still there with the same
// identity; directories made since may be added.
Result<void> check_recorded_parents(const Observation& before, const ParentMap& current);

// Whether the entry already holds the image: both absent, or the image's
// digest, length and mode (the identity is not compared, so a file that
// received the image through a rename matches).
bool stamp_matches_image(const std::optional<Stamp>& stamp, const DesiredFile* image);

// Writes the image under `staging_name` in the transaction directory:
// created exclusively with mode 0600 and never through a link, or reused
// when an interrupted run left it with a prefix of the image; truncated,
// written whole, given the image's mode and synced, then the directory too.
// A staging file with other bytes, a second link or another identity between
// the looks is the forward catch-all.
Result<void> write_file_image(int transaction_fd, std::string_view staging_name, const DesiredFile& image);

}  // namespace tolo::forward
