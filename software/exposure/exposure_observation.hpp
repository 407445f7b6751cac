#pragma once
// Looking at a prefix's exposure as a whole: the three members together with
// the manifest that must describe them, the snapshot a change binds itself
// to, and the checks that a recorded snapshot is well formed and still
// current. Every failure is the software catch-all error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/prefix/prefix_directories.hpp"

namespace tolo {

// Which stamps a snapshot may hold: all three or none, as the switch leaves
// an exposure; or any, for an exposure found damaged and kept as it was
// found.
enum class SnapshotStamps : std::uint8_t { whole, as_found };
constexpr SnapshotStamps stamps_of(bool damaged) { return damaged ? SnapshotStamps::as_found : SnapshotStamps::whole; }

// True when `stamp` cannot be a stamp of member `index` with `limit`: a mode
// beyond 07777, a length beyond the limit, a link anywhere but the command,
// or a file whose content is not a digest text. An exposure found damaged
// may also hold a link at any member, and a directory.
bool stamp_is_invalid(std::uint64_t limit, std::size_t index, const exposure::Stamp& stamp,
                      SnapshotStamps stamps = SnapshotStamps::whole);

// The snapshot names this prefix and its bin directory, and holds the three
// members by name in member order, all stamped or none (unless `stamps`
// takes them as found), each stamp valid.
Result<void> verify_exposure_snapshot(const Snapshot& snapshot, PrefixAt prefix, std::string_view command,
                                      SnapshotStamps stamps = SnapshotStamps::whole);

// The snapshot is well formed and every member on disk is still exactly as
// stamped (or still absent); in an exposure taken as found, a regular file
// at the command's name need only still be the same file.
Result<void> check_exposure_current(const Snapshot& snapshot, PrefixAt prefix, std::string_view command,
                                    SnapshotStamps stamps = SnapshotStamps::whole);

// The prefix's path still leads to the held prefix, and the prefix and its
// bin beneath it are the recorded directories, and so are the held handles
// `held_prefix` and `held_bin`.
Result<void> open_bound_directories(PrefixAt prefix, const Identity& root_identity,
                                    const Identity& bin_identity, int held_prefix, int held_bin);

// The three members as observed, with the manifest they agree with.
struct ObservedExposure {
  std::vector<ExposureEntry> entries;
  exposure::Manifest manifest;
};

// The three members as found, and what the version file and the manifest
// say when they read as such. They are damaged when they are there but do
// not form the exposure observe_current_exposure accepts: one or two of them
// missing, a version file or manifest that does not read or agree, an
// executable that is missing or holds other bytes than the manifest
// records, a command that does not lead to it, a directory at a member's
// name or a member of a form the switch never writes there. What cannot be
// looked at (a failing call, a special file at a member's name, a member or
// executable that changes while it is read) is an error, never damage.
struct FoundExposure {
  std::vector<ExposureEntry> entries;  // stamps null where absent
  std::optional<std::string> version_text;
  std::optional<exposure::Manifest> manifest;
  bool damaged = false;
};
Result<FoundExposure> find_exposure(std::string_view prefix, int prefix_fd, int bin_fd, std::string_view command);

// None when no member exists. Otherwise all three must exist, the version
// file must hold exactly the manifest's version (a plain name), the
// manifest's executable must be a plain relative path inside that version's
// tree whose bytes hash to the recorded digest, and the command must be a
// link to that executable (compared component by component) or a regular
// file with the same digest.
Result<std::optional<ObservedExposure>> observe_current_exposure(std::string_view prefix, int prefix_fd, int bin_fd,
                                                                 std::string_view command);

// Creates bin (mode 0777 before the umask) when the prefix has none, then
// observes the current exposure and gives its snapshot, checked current.
// `command` must be a plain name and `inner_path` (the executable's path in
// a version tree) a plain relative path.
Result<Snapshot> ensure_bin_and_observe_exposure(PrefixAt prefix, std::string_view command,
                                                 std::string_view inner_path);

// The same, taking a damaged exposure as it was found (its snapshot's stamps
// null where members are missing) instead of refusing it.
struct ExposureSnapshot {
  Snapshot snapshot;
  bool damaged = false;
};
Result<ExposureSnapshot> ensure_bin_and_find_exposure(PrefixAt prefix, std::string_view command,
                                                      std::string_view inner_path);

// The first foreign member (is_foreign_member) of a snapshot, as
// "{prefix}/bin/{name} is a directory" (or "a symbolic link", "a file");
// none when it holds none.
std::optional<std::string> describe_foreign_member(std::string_view prefix, const Snapshot& snapshot);

}  // namespace tolo
