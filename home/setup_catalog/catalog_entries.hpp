#pragma once
// How the setup catalog looks at what lies on disk: never through a symbolic
// link and never by opening anything but a regular file or a directory. A
// catalog is outside input, and a link in it could point a setup's files at
// anything on the machine; a FIFO or a device could hang a read.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace tolo {

enum class CatalogEntryKind { absent, directory, regular, link, other };

// The kind of the entry at `path` itself (lstat): a link is reported as a
// link, never as what it points to. A status that cannot be read is absent.
CatalogEntryKind examine_catalog_entry(const std::string& path);

// The whole regular file at `path`, opened without following a link at its
// last component and without waiting on a FIFO, at most `max_bytes` long.
// The failure is a text to follow "cannot read {}: ", with the system
// error of the call that failed, when one did.
struct CatalogReadFailure {
  std::string why;
  int failed_call = 0;
};
std::expected<std::string, CatalogReadFailure> read_catalog_file(const std::string& path, std::size_t max_bytes);

// "{} is a symbolic link; ..." and "{} is neither a regular file nor a
// directory; ...", both provider_unavailable.
ProtocolError catalog_link_refusal(std::string_view path);
ProtocolError catalog_special_file_refusal(std::string_view path);

}  // namespace tolo
