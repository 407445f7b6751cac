#pragma once
// The operations a plan can name and the two target scopes, with the words
// that spell them on the command line and in every record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "model/harness_descriptor.hpp"

namespace tolo {

enum class Operation : std::uint8_t {
  install,
  replace,
  backup,
  restore,
  remove,
  reset,
  software_install,
  software_update,
  software_remove,
  launch,
  patch_instruction_region,
  detach_instruction_region,
};

inline constexpr std::size_t kOperationCount = 12;

std::optional<Operation> parse_operation_name(std::string_view text);
std::string_view display_operation(Operation operation);
// The operations on a software version under a prefix: install, update, remove.
bool is_software_operation(Operation operation);
// The two operations on the instruction region: patch and detach.
bool is_instruction_operation(Operation operation);
std::optional<TargetScope> parse_target_scope(std::string_view text);
std::string_view display_target_scope(TargetScope scope);

}  // namespace tolo
