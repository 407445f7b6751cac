/*
 * Copies a directory tree entry by entry, working from open directory descriptors rather than from
 * full paths. The three public functions differ in how they open the source and make the
 * destination, and meet in copy_tree_into. That function copies files on the spot, or, when a
 * durability batch is current, hands them to threads and waits for them before it answers. The
 * walk goes depth first and flushes each destination directory after its entries. A failure stops
 * the walk, and what was copied by then stays in place.
 */
#include "storage/tree/copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/unicode.hpp"
#include "storage/atomic/directory_writers.hpp"
#include "storage/atomic/durable_batch.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/tree/copy_file.hpp"
#include "storage/tree/links.hpp"

namespace tolo {

ProviderError cannot_read_entry_error(std::string_view directory, int err) {
  return ProviderError{ErrorCode::state_unavailable, fmt::format("cannot read an entry of {}", directory),
                       errno_text(err)};
}

ProviderError cannot_stat_error(std::string_view path, int err) {
  return ProviderError{ErrorCode::state_unavailable, fmt::format("cannot stat {}", path), errno_text(err)};
}

// An `err` of 0 means that no system call failed: the entry was refused for its kind, and the
// error carries no source.
ProviderError cannot_copy_error(std::string_view source, std::string_view destination, int err) {
  return ProviderError{ErrorCode::state_unavailable, fmt::format("cannot copy {} to {}", source, destination),
                       err != 0 ? std::optional<std::string>(errno_text(err)) : std::nullopt};
}

namespace {

// With its flushes deferred, a copy hands its regular files to a few
// threads, a group of one directory's at a time (`DirectoryGroups`); the
// walk makes the directories and refuses links and other kinds itself, in
// order, and a failure is still that of the first entry, in the walk's
// order, that failed.
struct TreeFile {
  // Shared by the files handed over from one directory, because they may be copied after the walk
  // has left it and closed its own descriptor. The last file to let go closes it.
  std::shared_ptr<UniqueFd> source_dir;
  CopyInto into;
  std::string name;
  std::string child;   // the source path, for messages
  std::string target;  // the destination path, for messages
};

// Both names are resolved beneath open directories; the full paths in `file` serve only the
// message.
Result<void> put_tree_file(int dest_dir, const TreeFile& file) {
  if (int err = copy_regular_file_at(file.source_dir->get(), file.name, dest_dir, file.name, file.into); err != 0)
    return std::unexpected(cannot_copy_error(file.child, file.target, err));
  return {};
}

using FileCopies = DirectoryGroups<TreeFile>;

// Both descriptors must be open directories and stay the caller's. A null `copies` means each file
// is copied before the walk moves on. `leave` must be sorted, as it is searched by halving.
Result<void> copy_directory(int source_fd, const std::string& source, int dest_fd, const std::string& destination,
                            CopyInto into, std::span<const std::string> leave, FileCopies* copies) {
  std::shared_ptr<UniqueFd> shared_source;  // for the files handed over
  auto listing = DirectoryListing::open(source_fd);
  if (!listing) return fail_call(ErrorCode::state_unavailable, listing.error().value(), "cannot list {}", source);
  while (true) {
    auto next = listing->next();
    if (!next) return std::unexpected(cannot_read_entry_error(source, next.error().value()));
    if (!*next) break;
    const std::string& name = **next;
    const std::string child = join_path(source, name);
    // Refused before anything is made for it at the destination. The path goes into the message in
    // lossy form, since its raw bytes are not valid UTF-8.
    if (!is_valid_utf8(name))
      return fail(ErrorCode::state_unavailable, "{} has a name this kernel cannot represent", lossy_utf8(child));
    const std::string target = join_path(destination, name);

    struct stat st {};
    // Looks at the entry itself: were links followed, a link to a directory would be walked as
    // part of the tree.
    if (::fstatat(source_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(cannot_stat_error(child, errno));
    if (S_ISLNK(st.st_mode))
      return fail(ErrorCode::integrity_mismatch, "{} is a symbolic link and is not captured", child);
    TOLO_TRY_VOID(refuse_symlink_entry_at(dest_fd, name, target));

    if (S_ISDIR(st.st_mode)) {
      // A directory already there is merged into: its entries that the source lacks stay. EEXIST
      // also comes when something else holds the name, and then the open below fails on
      // O_DIRECTORY. The source directory's own mode is not carried over.
      if (::mkdirat(dest_fd, name.c_str(), 0777) != 0 && errno != EEXIST)
        return fail_errno(ErrorCode::state_unavailable, errno, "cannot create {}", target);
      UniqueFd sub_dest(::openat(dest_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_dest) return fail_errno(ErrorCode::state_unavailable, errno, "cannot create {}", target);
      // O_NOFOLLOW matters although the entry was looked at above, because the name may have
      // become a link since.
      UniqueFd sub_source(::openat(source_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_source) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", child);
      // Both descriptors of this level stay open during the recursion, so a deep tree holds at
      // least two for each level.
      TOLO_TRY_VOID(copy_directory(sub_source.get(), child, sub_dest.get(), target, into, leave, copies));
    } else if (S_ISREG(st.st_mode)) {
      // Matched on the whole destination path, and for regular files only: a directory listed in
      // `leave` is still walked. A file left out keeps whatever stands at the destination.
      if (std::binary_search(leave.begin(), leave.end(), target)) continue;
      if (copies) {
        // Made at the first regular file, so a directory without one costs no extra descriptor.
        // The 3 keeps the duplicate clear of the standard streams. After a failure the pointer is
        // set but holds no descriptor, so the later files of this directory are copied here too,
        // without another try.
        if (!shared_source) shared_source = std::make_shared<UniqueFd>(::fcntl(source_fd, F_DUPFD_CLOEXEC, 3));
        if (*shared_source) {
          copies->add(destination, dest_fd, TreeFile{shared_source, into, name, child, target});
          continue;
        }
        // No descriptor to spare: copied here, after those handed over.
        TOLO_TRY_VOID(copies->wait());
      }
      // Reached without a batch, or when no descriptor could be spared.
      if (int err = copy_regular_file_at(source_fd, name, dest_fd, name, into); err != 0)
        return std::unexpected(cannot_copy_error(child, target, err));
    } else {
      // A FIFO, socket or device is never opened: reading one could wait forever.
      return std::unexpected(cannot_copy_error(child, target, 0));
    }
  }
  // The copies renamed into this directory last only once it is flushed
  // (deferred, when copies are handed over, to after them all).
  if (int err = fsync_retrying(dest_fd); err != 0) return fail(directory_flush_error(destination, err));
  return {};
}

Result<void> copy_tree_into(UniqueFd source_fd, const std::string& source_path, UniqueFd dest_fd,
                            const std::string& dest_path, CopyInto into, std::span<const std::string> leave);

// The link check comes before creation, since creating could otherwise accept a link to a
// directory as already there. O_NOFOLLOW on the open then catches a link put at the last component
// in between.
Result<void> copy_tree_at(UniqueFd source_fd, const std::string& source_path, std::string_view destination,
                          CopyInto into, std::span<const std::string> leave) {
  TOLO_TRY_VOID(refuse_symlink_entry(destination));
  if (auto made = create_directory_all(destination); !made)
    return fail_errno(ErrorCode::state_unavailable, made.error().value(), "cannot create {}", destination);
  const std::string dest_path(destination);
  UniqueFd dest_fd(open_held_path(dest_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest_fd) return fail_errno(ErrorCode::state_unavailable, errno, "cannot create {}", destination);
  return copy_tree_into(std::move(source_fd), source_path, std::move(dest_fd), dest_path, into, leave);
}

// Takes over both descriptors, which keeps them open until the last copy has ended.
Result<void> copy_tree_into(UniqueFd source_fd, const std::string& source_path, UniqueFd dest_fd,
                            const std::string& dest_path, CopyInto into, std::span<const std::string> leave) {
  if (!DeferredDurability::current())
    return copy_directory(source_fd.get(), source_path, dest_fd.get(), dest_path, into, leave, nullptr);
  // Flushes wait for the batch, so the files may be copied on other threads
  // and a directory noted before its files are in.
  FileCopies copies(put_tree_file);
  // The walk's own failure is held back until the wait is over. If the third file was handed over
  // and fails while the walk stops at the fifth entry, the third file's error is the one returned.
  auto walked = copy_directory(source_fd.get(), source_path, dest_fd.get(), dest_path, into, leave, &copies);
  // A file handed over before the walk stopped comes first in its order.
  TOLO_TRY_VOID(copies.wait());
  return walked;
}

}  // namespace

// The source is opened first, so a missing source leaves no new directories behind. Its path may
// itself be a link, as O_NOFOLLOW is not given, while the destination path must be free of links.
Result<void> copy_tree_into_storage(std::string_view source, std::string_view destination, CopyInto into) {
  const std::string source_path(source);
  UniqueFd source_fd(open_held_path(source_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_fd) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", source);
  auto dest_fd = create_directories_link_free(destination);
  if (!dest_fd) {
    if (dest_fd.error().value() == ELOOP) return fail(storage_link_error(destination));
    return fail_errno(ErrorCode::state_unavailable, dest_fd.error().value(), "cannot create {}", destination);
  }
  return copy_tree_into(std::move(source_fd), source_path, std::move(*dest_fd), std::string(destination), into, {});
}

// The entries of `leave` must be sorted and spelled as the walk joins them, starting with
// `destination` just as it is given here.
Result<void> copy_tree(std::string_view source, std::string_view destination, CopyInto into,
                       std::span<const std::string> leave) {
  const std::string source_path(source);
  UniqueFd source_fd(open_held_path(source_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_fd) return fail_call(ErrorCode::state_unavailable, errno, "cannot list {}", source);
  return copy_tree_at(std::move(source_fd), source_path, destination, into, leave);
}

// The reverse of copy_tree_into_storage: here the source must be reached without links, and ELOOP
// from that gives the storage link error instead of "cannot list".
Result<void> copy_tree_from_storage(std::string_view source, std::string_view destination, CopyInto into) {
  auto source_fd = open_link_free(source, O_RDONLY | O_DIRECTORY);
  if (!source_fd) {
    if (source_fd.error().value() == ELOOP) return fail(storage_link_error(source));
    return fail_call(ErrorCode::state_unavailable, source_fd.error().value(), "cannot list {}", source);
  }
  return copy_tree_at(std::move(*source_fd), std::string(source), destination, into, {});
}

}  // namespace tolo
