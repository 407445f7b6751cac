/*
 * Opens the control directory beneath the held prefix, then walks its names and stops at the first
 * one that is not admitted or cannot be looked at.
 */
#include "software/prefix/control_directory.hpp"

#include <array>

#include "platform/unicode.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "storage/fs/dir_listing.hpp"
#include "storage/records/held_entry.hpp"

namespace tolo {

namespace {
// Names are compared whole, so "records.sqlite3-wal" matches none of these although it begins like
// one.
constexpr std::array<std::string_view, 4> kControlFiles = {"target.lock", "records.lock", "records.sqlite3",
                                                           "records.sqlite3-journal"};
}  // namespace

Result<void> check_software_control_dir(int prefix) {
  std::optional<UniqueFd> control = TOLO_TRY(open_entry_if_present(prefix, kSoftwareControlDirectory));
  if (!control) return {};
  auto listing = DirectoryListing::open(control->get());
  if (!listing) return std::unexpected(software_call_error_on(control->get(), listing.error()));
  while (true) {
    auto name = listing->next();
    if (!name) return std::unexpected(software_call_error_on(control->get(), name.error()));
    // An empty name marks the end of the listing, the one way to pass once the directory exists.
    if (!*name) return {};
    bool admitted = false;
    for (std::string_view file : kControlFiles) admitted = admitted || **name == file;
    if (!admitted || !is_valid_utf8(**name)) return std::unexpected(make_software_record_error());
    auto entry = stat_held_entry(control->get(), (*name)->c_str());
    if (!entry) return std::unexpected(software_call_error_at(control->get(), **name, entry.error()));
    // Listing and status are separate calls, so a name can go away between them; that is refused,
    // not skipped.
    if (!entry->has_value()) return std::unexpected(make_software_record_error());
  }
}

}  // namespace tolo
