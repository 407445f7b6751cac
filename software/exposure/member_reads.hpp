#pragma once
// The reads through which every step looks at an exposure: bounded, never
// following a symbolic link, never blocking on a FIFO or device, and
// refusing what changed while it was read. Failures are the software
// catch-all error unless a function says otherwise.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_members.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// The longest a payload may take to hash.
inline constexpr std::uint64_t kPayloadHashSeconds = 20;

// A hashed regular file, still open: its directory and the file itself, so
// the caller can act on exactly the bytes that were hashed.
struct ObservedPayload {
  UniqueFd directory;
  UniqueFd file;  // read-only, close-on-exec
  DigestText digest;
  std::uint64_t length = 0;
};

// Why a payload was not observed. `err` is the system error where a call
// failed, 0 for a refusal.
enum class PayloadFault : std::uint8_t {
  open_failed,       // a directory on the way or the file itself could not be opened
  not_regular_file,  // a FIFO, device, socket or directory, or a path that is no plain relative path
  over_limit,        // more than 8 GiB, or hashing took longer than 20 seconds
  changed,           // replaced, grown or modified while it was read
  read_failed,
};
struct PayloadFailure {
  PayloadFault fault;
  int err = 0;
};

// Opens `relative_path` beneath `dir` one component at a time, never through
// a symbolic link, the file itself without blocking; requires a regular file
// of at most 8 GiB; hashes it 16 KiB at a time within 20 seconds; then
// requires the open file and the name, opened again, to show the same
// device, inode, size and modification time, and exactly that many bytes.
std::expected<ObservedPayload, PayloadFailure> hash_regular_payload(int dir, std::string_view relative_path);

// The same with its failure as an io error: the system error where a call
// failed, else "software exposure is not a stable regular payload and plain
// bin directory".
std::expected<ObservedPayload, FileFailure> observe_regular_payload(int dir, std::string_view relative_path);

// The io error of a failed payload observation, as observe_regular_payload
// gives it.
FileFailure payload_file_failure(const PayloadFailure& failure);

// The catch-all error carrying a failed payload observation of
// `relative_path` beneath the directory open at `dir`; a system call that
// failed there is named (software_call_error).
ProviderError payload_observation_error(int dir, std::string_view relative_path, const FileFailure& failure);
// The same for a failed read of the link `name`'s target.
ProviderError link_observation_error(int dir, std::string_view name, int err);

// The stamp of member `name` in the bin directory `bin`, none when absent.
// A member larger than `limit`, a link whose target is not UTF-8, anything
// but a link or a stable regular file, and a member that changed between the
// two looks at it are refused.
Result<std::optional<exposure::Stamp>> read_bounded_member(int bin, std::string_view name, std::uint64_t limit);

// The same, except that a directory at `name` is not refused but stamped by
// its identity alone (directory_stamp), without being opened: how a member
// of an exposure found damaged is looked at.
Result<std::optional<exposure::Stamp>> read_found_member(int bin, std::string_view name, std::uint64_t limit);

// What stands at member `name` of `bin` now, where something of someone's
// (a member of a form the switch never writes) was found and stamped
// `found`: that same thing, nothing, or anything else. A regular file counts
// as the same while it has the same device and inode, whatever it holds by
// now, since its owner's program may rewrite it in place at any time; its
// bytes are not read. A directory counts by its identity, a link by its
// stamp.
enum class FoundFile : std::uint8_t { same, absent, other };
Result<FoundFile> look_at_found_member(int bin, std::string_view name, const exposure::Stamp& found,
                                       std::uint64_t limit);

// The bytes of the single-link regular file `name` in `dir`, at most `bound`
// of them, none when absent. A link, FIFO, device or directory, a second
// hard link, and a file that changed while it was read are refused.
Result<std::optional<std::string>> read_bounded_file_at(int dir, std::string_view name, std::uint64_t bound);

}  // namespace tolo
