#pragma once
// Atomic file replacement: a file is never written in place. Its new bytes
// go to the staging sibling, are flushed, take the replaced file's mode, and
// one rename moves them over the final name before the directory is flushed.
// A reader, or the disk after a crash, sees the old file or the new one
// whole, never a mix.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string_view>

#include "platform/errors.hpp"
#include "platform/sha256.hpp"

namespace tolo {

// The one way a file is written whole and put in place durably: its bytes
// go to the staging sibling ("." + name + ".staging", which walks and
// digests pass over), get their mode, are flushed and closed; one rename
// moves them over `name` in the directory open as `dir`, and the directory
// is flushed. After a crash the old file or the new one stands whole, plus
// at most a staging file nobody counts.
//
// The staging file is created fresh with 0666 before the umask (a leftover
// of an interrupted write is removed first) and is removed again on every
// failure before the rename. A failure names the step, so each caller keeps
// its own words:
enum class PublishStep {
  create,           // the staging file could not be created
  write,            // its bytes could not be written
  mode,             // its mode could not be set
  flush,            // it could not be flushed or closed
  rename,           // it could not be moved over `name`
  flush_directory,  // the new file stands at `name` but may not survive a crash
};
struct PublishFailure {
  PublishStep step;
  int err;
};

// The permission bits the new file gets, on its descriptor before its
// flush: `fixed` when given; else, with `keep_replaced`, those of the file
// it replaces (set-id and sticky bits included) when one stands there; else
// those it was created with.
struct PublishMode {
  std::optional<mode_t> fixed;
  bool keep_replaced = false;
};

std::expected<void, PublishFailure> publish_file_at(int dir, std::string_view name, std::string_view content,
                                                    PublishMode mode);

// publish_file_at in its two halves, for a writer that stages many files
// before any of them takes its name: the staging file made, written, given
// its mode and handed to be flushed (the steps up to `flush`; a failure
// removes it). `known`, when given, is the digest of `content` the caller
// has checked already, handed to a batch noting placed files instead of
// hashing the bytes again...
std::expected<void, PublishFailure> stage_file_at(int dir, std::string_view name, std::string_view content,
                                                  PublishMode mode, const Sha256Digest* known = nullptr);
// ...then the notes of the files this thread's batch was handed written
// (a failure there is the `flush` step), the staging file moved over
// `name` and the directory flushed, unless the caller flushes it itself
// once it has named every file it stages there.
std::expected<void, PublishFailure> name_staged_file_at(int dir, std::string_view name, bool flush_directory = true);

// Replaces (or creates) `destination` with exactly `content`. Missing parent
// directories are created (0777 before the umask). A replaced file keeps its
// permission bits, set-id and sticky bits included; a new file gets 0666
// before the umask. A final link at the destination is replaced, never
// written through. Every failure is state_unavailable and leaves the
// destination as it was, with the staging file removed:
// "{} has no parent directory", "{} has no usable file name", and, each
// followed by ": {system error}", "cannot create {}", "cannot stage {}",
// "cannot preserve the mode of {}", "cannot promote {} to {}"; except the
// last: when the directory cannot be flushed after the rename ("cannot flush
// directory {}: {}"), the new bytes stand at the destination but may not
// survive a crash.
Result<void> replace_file_atomically(std::string_view destination, std::string_view content);

// The same once the caller holds the destination's parent directory open
// as `dir` (reached its own way, so nothing here creates or looks up a
// parent): the same failures but "cannot create {}". With `mode`, the new
// file gets those permission bits on its descriptor before it is flushed
// and takes its name, instead of the replaced file's; failing that is
// "cannot set the mode of {}" (the destination).
Result<void> replace_file_in_directory(int dir, std::string_view destination, std::string_view content,
                                       std::optional<mode_t> mode = std::nullopt);

// replace_file_in_directory in its two halves (see stage_file_at), with
// the same failures: the file staged...
Result<void> stage_file_in_directory(int dir, std::string_view destination, std::string_view content,
                                    std::optional<mode_t> mode = std::nullopt, const Sha256Digest* known = nullptr);
// ...then named ("cannot stage {}" when the notes written first fail)...
Result<void> name_staged_file_in_directory(int dir, std::string_view destination, bool flush_directory = true);
// ...or, staged and never to be named, removed (best effort: none may stand).
void abandon_staged_file_in_directory(int dir, std::string_view destination);

// The same for a file of the provider's own storage: the parent directory
// and its missing ancestors are reached and created without following a
// link at any component (storage/fs/link_free.hpp), and a link on the way
// is refused with storage_link_error.
Result<void> replace_storage_file_atomically(std::string_view destination, std::string_view content);

}  // namespace tolo
