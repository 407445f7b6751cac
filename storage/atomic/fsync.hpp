#pragma once
// Flushing to stable storage, repeated while a signal interrupts it.

#include <string_view>

namespace tolo {

// fsync(fd), retried on EINTR; 0 or the errno of the failure.
int fsync_retrying(int fd);

// Flushes the entries of the directory open as `dir_fd` through a fresh
// descriptor of "." beneath it (the caller's may be O_PATH or write-less);
// 0 or the errno of the failure. Each subsystem maps the errno to its own
// error.
int fsync_directory_at(int dir_fd);

// Best effort: opens the directory read-only and flushes its entries, so a
// rename or removal that already happened survives a crash. Reports nothing;
// a missing directory is no error.
void fsync_directory(std::string_view path);

}  // namespace tolo
