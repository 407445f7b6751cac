/*
 * Copies the descriptor's state file name and private names into strings the caller owns, apart
 * from the descriptor's views.
 */
#include "model/identity_exclusions.hpp"

namespace tolo {

std::vector<std::string> target_identity_exclusions(const HarnessDescriptor& descriptor) {
  std::vector<std::string> names{std::string(descriptor.state_file)};
  for (std::string_view name : descriptor.private_names) names.emplace_back(name);
  return names;
}

}  // namespace tolo
