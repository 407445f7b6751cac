/*
 * Maps operations and target scopes to their words and back, and sorts operations into groups. One
 * table serves both directions for operations, so parsing and display cannot disagree. Unknown
 * text parses to nullopt, and matching is exact, case included.
 */
#include "model/operation.hpp"

#include <array>

namespace tolo {
namespace {

// The order must follow the enum, since a position is cast to an Operation and back: "launch" at
// index 9 is Operation::launch. A name left out would still compile and leave an empty last entry.
constexpr std::array<std::string_view, kOperationCount> kOperationNames = {
    "install",         "replace",         "backup", "restore",
    "remove",          "reset",           "software_install", "software_update",
    "software_remove", "launch",          "patch_instruction_region", "detach_instruction_region"};

}  // namespace

std::optional<Operation> parse_operation_name(std::string_view text) {
  for (std::size_t k = 0; k < kOperationNames.size(); ++k)
    if (kOperationNames[k] == text) return static_cast<Operation>(k);
  return std::nullopt;
}

std::string_view display_operation(Operation operation) { return kOperationNames[static_cast<std::size_t>(operation)]; }

bool is_software_operation(Operation operation) {
  return operation == Operation::software_install || operation == Operation::software_update ||
         operation == Operation::software_remove;
}

bool is_instruction_operation(Operation operation) {
  return operation == Operation::patch_instruction_region || operation == Operation::detach_instruction_region;
}

std::optional<TargetScope> parse_target_scope(std::string_view text) {
  if (text == "project") return TargetScope::project;
  if (text == "user_root") return TargetScope::user_root;
  return std::nullopt;
}

std::string_view display_target_scope(TargetScope scope) {
  return scope == TargetScope::project ? "project" : "user_root";
}

}  // namespace tolo
