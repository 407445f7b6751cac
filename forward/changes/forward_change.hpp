#pragma once
// One file change of a forward operation, as the change rules decide it and
// admission records it: the path, what stood there when it was read, and
// the image it must end with, or its removal.

#include <optional>
#include <string>
#include <vector>

#include "storage/fs/file_observation.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

struct ForwardChange {
  std::string path;                  // relative to the target root, "/"-separated
  Observation before;                // parent identities and the file's stamp, or no file
  std::optional<DesiredFile> after;  // none: the entry is removed
};

using ForwardChanges = std::vector<ForwardChange>;

}  // namespace tolo::forward
