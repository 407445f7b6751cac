/*
 * Replaces a file's content by writing a staging file in the same directory and renaming it over
 * the final name, so a reader sees the old bytes or the new ones. Staging writes, sets the mode
 * and flushes; naming writes pending notes, renames and may flush the directory. The two halves
 * can be called apart, to stage many files before naming them, or together. The lower functions
 * report the failed step with its errno, which the outer ones turn into worded errors.
 */
#include "storage/atomic/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/unicode.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

// Cleans up according to how far the work got. When creation failed there is no staging file of
// this call to remove, and when the directory flush failed the rename has already taken the
// staging name away. For the other steps the staging file is removed, and `err` was saved
// beforehand, so the removal cannot overwrite it.
std::unexpected<PublishFailure> publish_failed(int dir, const std::string& staging, PublishStep step, int err) {
  if (step != PublishStep::create && step != PublishStep::flush_directory) remove_entry(dir, staging);
  return std::unexpected(PublishFailure{step, err});
}

}  // namespace

// On success the bytes stand only under the staging name, and `name` itself is untouched until
// name_staged_file_at runs. `known`, when given, must be the digest of exactly `content`, since it
// goes into the notes unchecked.
std::expected<void, PublishFailure> stage_file_at(int dir, std::string_view name, std::string_view content,
                                                  PublishMode mode, const Sha256Digest* known) {
  const std::string staging = staging_name(name);
  auto file = create_staging_file(dir, staging, 0666);
  if (!file) return publish_failed(dir, staging, PublishStep::create, file.error().value());
  // A batch that notes placed files is given the digest of the bytes as
  // they are written, so that nothing reads them back; a digest the caller
  // checked of these very bytes is not computed again.
  std::optional<Sha256Digest> written;
  // Without a noting batch no hash is computed, `written` stays empty and flush_and_close receives
  // a null pointer.
  if (placed_files_noted()) written = known ? *known : Sha256::of(content);
  if (auto wrote = write_all(file->get(), content); !wrote)
    return publish_failed(dir, staging, PublishStep::write, wrote.error().value());
  // The mode is set on the open descriptor, before the flush, so the mode is
  // as durable as the bytes.
  if (mode.fixed) {
    // A fixed mode takes precedence: the file being replaced is not even looked at.
    if (int err = set_mode(file->get(), *mode.fixed & 07777); err != 0)
      return publish_failed(dir, staging, PublishStep::mode, err);
  } else if (struct stat current {}; mode.keep_replaced && ::fstatat(dir, std::string(name).c_str(), &current, 0) == 0) {
    // The mask drops the file type bits, so an st_mode of 0100640 becomes 0640. When nothing
    // stands at `name`, or it cannot be looked at, this branch is skipped and the mode given at
    // creation stays.
    if (int err = set_mode(file->get(), current.st_mode & 07777); err != 0)
      return publish_failed(dir, staging, PublishStep::mode, err);
  }
  // The descriptor is given away here whatever the outcome; cleanup after a failure works by name
  // and does not need it.
  if (int err = flush_and_close(std::move(*file), written ? &*written : nullptr); err != 0)
    return publish_failed(dir, staging, PublishStep::flush, err);
  return {};
}

// Finds the staging file by computing its name again, so `dir` and `name` must be the ones given
// to stage_file_at.
std::expected<void, PublishFailure> name_staged_file_at(int dir, std::string_view name, bool flush_directory) {
  const std::string final_name(name);
  const std::string staging = staging_name(name);
  // The notes go first because a process that died between rename and note would leave its file at
  // the final name unrecorded, to be read later as not placed. A failure here counts as a flush
  // failure and removes the staging file.
  if (int err = write_placed_notes_before_naming(); err != 0)
    return publish_failed(dir, staging, PublishStep::flush, err);
  if (int err = rename_entry(dir, staging, dir, final_name); err != 0)
    return publish_failed(dir, staging, PublishStep::rename, err);
  // A caller that passes false takes over flushing the directory, for instance once after naming
  // several files in it.
  if (!flush_directory) return {};
  // This syncs `dir` directly when no batch is open, so it needs a real descriptor, not a
  // path-only one.
  if (int err = fsync_retrying(dir); err != 0) return publish_failed(dir, staging, PublishStep::flush_directory, err);
  return {};
}

std::expected<void, PublishFailure> publish_file_at(int dir, std::string_view name, std::string_view content,
                                                    PublishMode mode) {
  // If staging fails, whatever stood at `name` is left as it was.
  if (auto staged = stage_file_at(dir, name, content, mode); !staged) return staged;
  return name_staged_file_at(dir, name);
}

namespace {

// The failure of a step of writing `destination` (`final_name` in `parent`)
// in the words each step has.
ProviderError publish_error(const PublishFailure& failure, const std::string& parent, const std::string& final_name,
                            std::string_view destination, bool fixed_mode) {
  const int err = failure.err;
  const std::string staging_path = join_path(parent, staging_name(final_name));
  switch (failure.step) {
    case PublishStep::create:
    case PublishStep::write:
    case PublishStep::flush:
      // Create, write and flush failures share the "cannot stage" message after the switch.
      break;
    case PublishStep::mode:
      if (fixed_mode) return fail_call(ErrorCode::state_unavailable, err, "cannot set the mode of {}", destination).error();
      return fail_call(ErrorCode::state_unavailable, err, "cannot preserve the mode of {}", destination).error();
    case PublishStep::rename:
      return fail_call(ErrorCode::state_unavailable, err, "cannot promote {} to {}", staging_path, destination).error();
    case PublishStep::flush_directory:
      // The new bytes stand at the final name; a replacement whose rename is
      // not known to last is still reported as failed.
      return directory_flush_error(parent, err);
  }
  return fail_call(ErrorCode::state_unavailable, err, "cannot stage {}", staging_path).error();
}

// Writes `content` over `final_name` in the open directory `dir`, the
// replaced file's mode kept unless `mode` is given.
Result<void> replace_in_directory(int dir, const std::string& parent, const std::string& final_name,
                                  std::string_view destination, std::string_view content,
                                  std::optional<mode_t> mode = std::nullopt) {
  // The true asks for the replaced file's mode to be kept, which takes effect only when `mode` is
  // empty.
  auto published = publish_file_at(dir, final_name, content, PublishMode{mode, true});
  if (published) return {};
  return fail(publish_error(published.error(), parent, final_name, destination, mode.has_value()));
}

struct Split {
  std::string parent;
  std::string name;
};

// Splits "a/b.txt" into "a" and "b.txt". A bare "b.txt", whose parent comes out empty, gets "." so
// that it can be opened and joined like any other directory. A name that is not valid UTF-8 is
// refused before anything is created.
Result<Split> split_destination(std::string_view destination) {
  std::optional<std::string> parent = parent_path(destination);
  if (!parent) return fail(ErrorCode::state_unavailable, "{} has no parent directory", destination);
  std::optional<std::string_view> name = file_name(destination);
  if (!name || !is_valid_utf8(*name)) return fail(ErrorCode::state_unavailable, "{} has no usable file name", destination);
  if (parent->empty()) parent = ".";
  return Split{std::move(*parent), std::string(*name)};
}

}  // namespace

Result<void> replace_file_atomically(std::string_view destination, std::string_view content) {
  const Split split = TOLO_TRY(split_destination(destination));
  // Directories made here stay in place even if a later step fails.
  if (auto made = create_directory_all(split.parent); !made)
    return fail_call(ErrorCode::state_unavailable, made.error().value(), "cannot create {}", split.parent);
  // Everything below happens relative to this one handle, so the staging
  // file and the rename stay in the same directory whatever happens to the
  // path meanwhile.
  UniqueFd dir(open_held_path(split.parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail_call(ErrorCode::state_unavailable, errno, "cannot create {}", split.parent);
  return replace_in_directory(dir.get(), split.parent, split.name, destination, content);
}

// The work happens in `dir`; the parent part of `destination` serves only for error messages, so
// the caller must pass a handle to that same directory.
Result<void> replace_file_in_directory(int dir, std::string_view destination, std::string_view content,
                                       std::optional<mode_t> mode) {
  const Split split = TOLO_TRY(split_destination(destination));
  return replace_in_directory(dir, split.parent, split.name, destination, content, mode);
}

// After success the staging file waits in `dir` until the caller either names it or abandons it,
// with the same `destination`.
Result<void> stage_file_in_directory(int dir, std::string_view destination, std::string_view content,
                                    std::optional<mode_t> mode, const Sha256Digest* known) {
  const Split split = TOLO_TRY(split_destination(destination));
  auto staged = stage_file_at(dir, split.name, content, PublishMode{mode, true}, known);
  if (staged) return {};
  return fail(publish_error(staged.error(), split.parent, split.name, destination, mode.has_value()));
}

Result<void> name_staged_file_in_directory(int dir, std::string_view destination, bool flush_directory) {
  const Split split = TOLO_TRY(split_destination(destination));
  auto named = name_staged_file_at(dir, split.name, flush_directory);
  if (named) return {};
  // Naming has no mode step, so the false for `fixed_mode` affects no message.
  return fail(publish_error(named.error(), split.parent, split.name, destination, false));
}

// The result of the removal is not reported, and a destination without a file name does nothing.
void abandon_staged_file_in_directory(int dir, std::string_view destination) {
  if (auto name = file_name(destination)) remove_entry(dir, staging_name(*name));
}

Result<void> replace_storage_file_atomically(std::string_view destination, std::string_view content) {
  const Split split = TOLO_TRY(split_destination(destination));
  // Creating the directories yields the open handle that is then written through, so the path is
  // not resolved a second time. ELOOP, the sign of a link on the way, gets an error of its own.
  auto dir = create_directories_link_free(split.parent);
  if (!dir) {
    if (dir.error().value() == ELOOP) return fail(storage_link_error(split.parent));
    return fail_call(ErrorCode::state_unavailable, dir.error().value(), "cannot create {}", split.parent);
  }
  return replace_in_directory(dir->get(), split.parent, split.name, destination, content);
}

}  // namespace tolo
