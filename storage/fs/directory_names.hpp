#pragma once
// The names in a directory, gathered whole before the caller acts on any of
// them (removing entries while a listing is read may make it skip some).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs/file_failure.hpp"

namespace tolo {

// A failure to open the directory and a failure while reading its entries
// are told apart, since callers word them differently.
struct ListingFailure {
  bool while_reading = false;  // false: the directory could not be opened
  FileFailure failure;
};

// The names in the directory open at `dir_fd`, without "." and "..", in
// listing order. The caller's descriptor and its offset are left alone.
std::expected<std::vector<std::string>, ListingFailure> list_names_at(int dir_fd);

// The names in the directory at `directory`, as list_names_at gives them. A
// symbolic link at the path is not followed (the open fails with ENOTDIR)
// unless `follow_link` is set.
std::expected<std::vector<std::string>, ListingFailure> list_directory_names(std::string_view directory,
                                                                            bool follow_link = false);

}  // namespace tolo
