#pragma once
// Flushing to stable storage, repeated while a signal interrupts it.

#include <string_view>

namespace tolo {

// fsync(fd), retried on EINTR; 0 or the errno of the failure.
int fsync_retrying(int fd);

// Best effort: opens the directory read-only and flushes its entries, so a
// rename or removal that already happened survives a crash. Reports nothing;
// a missing directory is no error.
void fsync_directory(std::string_view path);

}  // namespace tolo
