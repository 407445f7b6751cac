#pragma once
// Small file-system reads shared by the home model: a whole regular file read
// within a bound, and the names in a directory. Neither follows anything the
// caller did not ask for, and neither can hang: a FIFO or device at a path is
// refused instead of opened for a blocking read.

#include <cstddef>
#include <expected>
#include <string_view>
#include <string>
#include <vector>

namespace tolo {

// Why a read or a listing failed: the system error number (ENOENT when the
// path does not exist) and a text to attach as the error's cause.
struct FileFailure {
  int err = 0;
  std::string cause;
  bool absent() const;
};

// Reads the file at `path` whole (a symbolic link at the path is followed).
// Anything but a regular file fails (EISDIR for a directory, EINVAL for a
// FIFO, socket or device), and so does a file longer than `max_bytes`
// (EFBIG), also one that grows past the bound while it is read.
std::expected<std::string, FileFailure> read_regular_file(std::string_view path, std::size_t max_bytes);

// The names in a directory, without "." and "..", in listing order. A
// symbolic link at the path is not followed (ELOOP) unless `follow_link` is
// set. A failure to open the directory and a failure while reading its
// entries are told apart, since callers word them differently.
struct ListingFailure {
  bool while_reading = false;  // false: the directory could not be opened
  FileFailure failure;
};
std::expected<std::vector<std::string>, ListingFailure> list_directory_names(std::string_view directory,
                                                                            bool follow_link = false);

}  // namespace tolo
