#pragma once
// Unpacking the compiled-in setup catalog into a private temporary directory,
// for the commands that read a catalog from disk when none ships beside the
// program.

#include <span>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "home/setup_catalog/setup_catalog.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The directory the next unpack uses: `base` joined with
// "{provider_id}-{pid}-{n}", n counting the unpacks of this process from 0.
// Each call takes the next number.
std::string next_unpack_directory(std::string_view base, std::string_view provider_id);

// Writes `files` beneath `directory`, which is made afresh: whatever stood at
// the path is removed first (never followed), then the directory is created
// exclusively with mode 0700, so no one else can have prepared or enter it,
// and every file is created exclusively, never through a link. On success
// the catalog's handle removes the directory when its last holder lets go;
// on failure the partial directory is removed and "{path}: {cause}" is
// returned, naming where the failure was met and the system's error text,
// with the system error of the call that failed, when one did.
struct UnpackFailure {
  std::string why;
  int failed_call = 0;
};
std::expected<SetupCatalog, UnpackFailure> unpack_catalog_files(const std::string& directory,
                                                                std::span<const EmbeddedFile> files);

}  // namespace tolo
