#pragma once
// The bounds and the refusal of reading and writing a target's files in
// place: how large a file and which modes a desired image may have, the
// rule for the relative paths below the target, and the one catch-all error
// their failures give. The storage primitives that observe a target's files
// stably (fs/observe_file, fs/entry_walk, fs/stable_read) and the desired
// images of contribution hosts (home/config_edit) hold to them, and so does
// the forward-configuration engine, whose error this is. The bounds of the
// engine's stored records and the encoder that keeps to them stand here too.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.hpp"
#include "platform/errors.hpp"

namespace tolo {

namespace target_file_limits {
inline constexpr std::uint64_t max_file_bytes = 33'554'432;      // desired, recorded or observed file
inline constexpr std::uint32_t min_mode = 0400;
inline constexpr std::uint32_t max_mode = 0777;
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr std::size_t max_path_components = 64;
inline constexpr std::size_t max_record_bytes = 8'388'608;       // one stored JSON record
inline constexpr std::size_t max_change_rows = 8192;
inline constexpr std::uint64_t max_payload_total = 100'663'296;  // payloads of one operation, read back
inline constexpr std::size_t max_journal_bytes = 65'536;
}  // namespace target_file_limits

inline constexpr std::string_view kForwardChangedMessage =
    "forward configuration request, content or physical target changed; recovery requires the original request";

// recovery_required with the fixed message, without a source.
ProviderError forward_configuration_changed_error();
// The same, as the failure a result returns.
inline std::unexpected<ProviderError> configuration_changed() {
  return std::unexpected(forward_configuration_changed_error());
}
// The same error with the failed system call's errno as its source.
ProviderError forward_error_from_errno(int err);
// The same, naming the call that failed (NamedCause): given `path`; given
// `name` beneath the directory `dir_fd`; given the descriptor `fd`. A
// directory or descriptor is named by the path the system gives for it.
// An error that says the entry is gone or is another kind of entry
// (tells_state) names nothing: the target changed.
ProviderError forward_error_at_path(int err, std::string path);
ProviderError forward_error_at(int err, int dir_fd, std::string_view name);
// The same, as the failure a result returns.
inline std::unexpected<ProviderError> entry_call_failed(int err, int dir_fd, std::string_view name) {
  return std::unexpected(forward_error_at(err, dir_fd, name));
}
ProviderError forward_error_on(int err, int fd);
// The error for `name` beneath `dir_fd`, which the engine cannot act on
// (a `directory` it walks through, else a file), naming what stands there
// (looked at without following a link): a symbolic link, a file with more
// than one link, a file its owner may not read, or another kind of entry. A
// look that fails names itself; an entry that is fit by now (it changed
// meanwhile) gives the bare error.
ProviderError forward_entry_in_the_way(int dir_fd, std::string_view name, bool directory);

// What stands at the name `name` of the forward transaction directory
// `dir_fd` that no run of the same change left there (a link, another kind
// of entry, a file with more links, or a regular file of one link that
// `file` describes): the catch-all naming it (NamedCause in_the_way) with
// "is {what}, which this provider did not stage: move it out of
// {directory}". Nothing there is the user's; with the name free, the same
// apply stages anew. The bare catch-all when nothing stands there any more,
// or a regular file of one link does and `file` is empty.
ProviderError forward_staging_in_the_way(int dir_fd, std::string_view name, std::string_view file);
// The same error with another lower-level cause (an SQLite message).
ProviderError forward_error_with_source(std::string source);
// What an entry of `mode` is, in a few words ("a file", "a FIFO", ...).
std::string_view entry_kind_text(unsigned mode);
// The given error with `err` as its source, any earlier source released.
ProviderError attach_error_source(ProviderError error, int err);

// The desired image of one file; only `make_desired_file` builds one, so its
// bounds always hold.
class DesiredFile {
 public:
  const std::string& content() const { return content_; }
  std::uint32_t mode() const { return mode_; }

 private:
  friend Result<DesiredFile> make_desired_file(std::string content, std::uint32_t mode);
  std::string content_;
  std::uint32_t mode_ = 0600;
};

// Accepted when the mode lies in 0o400..0o777 with the owner-read bit set
// and the content is at most 32 MiB.
Result<DesiredFile> make_desired_file(std::string content, std::uint32_t mode);

// A relative path of 1..4096 bytes and at most 64 components, without NUL,
// ':' or '\', empty components, dot segments or components ending in '.' or ' '.
bool check_forward_path(std::string_view path);

// Compact JSON of a stored record, refused above 8 MiB.
Result<std::string> encode_bounded_json(const json::Value& value);

}  // namespace tolo
