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
#include <vector>

#include "forward/changes/forward_change.hpp"
#include "forward/readers/recorded_changes.hpp"
#include "forward/records/change_records.hpp"
#include "forward/store/forward_store.hpp"
#include "platform/errors.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/fs/identity.hpp"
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

// Converges recorded changes of the target together, each through the steps
// converge_entry takes for one, every step done for all of them before the
// next: each entry proved in its before-state (or already holding its
// image, and then left alone) and its image staged under its sequence in
// decimal, its writeback started; every staged image, every directory made
// on the way and the transaction directory made durable at once; each entry
// proved unchanged and the image renamed over it, or the entry unlinked;
// every directory that gained or lost an entry made durable at once; and
// finally every entry, converged now or before, proved to hold its image
// beneath its recorded parents. So no staged image is exposed before it is
// durable, and no change is taken as made before its rename is. Only the
// payloads of the entries that need them are read from the store; `staged`
// is the identity of the open transaction directory, proved again before
// each step. Any surprise is the forward catch-all.
//
// `admitted`, when given, holds the operation's changes as the same run has
// just recorded them, in sequence order: each image is then taken from
// there, once its path, digest, length and mode are proved those recorded,
// instead of being read back from the store.
Result<void> converge_recorded_entries(const ForwardStore& store, std::string_view operation_id, int transaction_fd,
                                       const Identity& staged, const std::vector<RecordedChange>& changes,
                                       const ForwardChanges* admitted = nullptr);

// Whether the entry holds the recorded after-image (none: absent), as
// stamp_matches_image tells for the image itself.
bool stamp_matches_after(const std::optional<Stamp>& stamp, const std::optional<AfterImage>& after);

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
