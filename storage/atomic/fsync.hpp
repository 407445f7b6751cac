#pragma once
// Flushing to stable storage, repeated while a signal interrupts it.

#include <string_view>

#include "platform/errors.hpp"
#include "platform/sha256.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// fsync(fd), retried on EINTR; 0 or the errno of the failure. While a
// DeferredDurability is open in this thread (storage/atomic/durable_batch.hpp)
// the flush is handed to it instead, and so is fsync_directory_at's.
int fsync_retrying(int fd);
// The same for a file its writer is done with, closing it: while deferred,
// the descriptor itself goes to the batch (no second one is made for it).
// `written`, when given, is the digest of the bytes the writer put in it,
// taken as it wrote them, for a batch that notes placed files. 0 or the
// errno of the flush or the close.
int flush_and_close(UniqueFd fd, const Sha256Digest* written = nullptr);

// Whether this thread's flushes go to a batch that notes the files it is
// handed (a writer then takes the digest of its bytes as it writes them).
bool placed_files_noted();

// Writes the notes this thread's batch holds of files handed over, before
// any of them takes its name; 0 (also where nothing is deferred or noted)
// or the errno of the write.
int write_placed_notes_before_naming();

// Flushes the entries of the directory open as `dir_fd` through a fresh
// descriptor of "." beneath it (the caller's may be O_PATH or write-less);
// 0 or the errno of the failure. Each subsystem maps the errno to its own
// error.
int fsync_directory_at(int dir_fd);

// fsync_retrying for a directory this program made beneath the anchor of
// this thread's deferred batch, and so on the anchor's filesystem: the
// batch notes it without looking at it (a copy writing many files there
// costs no look per file).
int fsync_directory_made_beneath_anchor(int dir_fd);

// state_unavailable "cannot flush directory {}: {}" (the path, the system
// error's text): a rename, creation or removal in that directory happened
// but is not known to survive a crash.
ProviderError directory_flush_error(std::string_view path, int err);

// Opens the directory read-only, never through a link at any component
// (link_free.hpp), and flushes its entries, so that a rename or removal that
// already happened survives a crash. A change that something
// durable depends on uses this one: failing to open or to flush the
// directory is directory_flush_error.
Result<void> flush_directory(std::string_view path);

// Best effort: the same flush, reporting nothing; a missing directory is no
// error. Only for changes nothing durable depends on, such as removing a
// stray staging file.
void fsync_directory(std::string_view path);

}  // namespace tolo
