#pragma once
// The protocol command line: the seven commands of protocol version 3, their
// flags, the parse into one request, and each command's help text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/operation.hpp"
#include "platform/errors.hpp"

namespace tolo {

enum class ProviderCommand : std::uint8_t {
  provider_info,
  validate_bundle,
  plan_operation,
  apply_operation,
  recover_operation,
  status,
  launch,
};

inline constexpr std::size_t kProviderCommandCount = 7;

std::optional<ProviderCommand> parse_provider_command(std::string_view word);
std::string_view display_protocol_command(ProviderCommand command);
// An optional "+", then ASCII digits only, fitting in 64 unsigned bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The five claims that name a bundle.
struct BundleClaim {
  std::string path;
  std::string bundle_format;
  std::string bundle_digest;
  std::string artifact_digest;
  std::uint64_t bundle_size = 0;
};

namespace request {
struct ProviderInfo {};
struct ValidateBundle {
  std::string target;
  BundleClaim bundle;
};
struct PlanOperation {
  std::string target;
  Operation operation;
  std::string provider_release_digest;
  std::string operation_id;
  std::string expires_at;
  std::optional<std::string> backup_ref;
  std::optional<std::string> capture_mode;
  std::optional<std::string> recovery_mode;
  std::optional<std::string> permission_profile;
  std::optional<BundleClaim> bundle;
  std::optional<std::string> prefix;
  std::optional<std::string> software_version;
  std::optional<TargetScope> target_scope;
  std::optional<std::string> instruction_section;
};
struct ApplyOperation {
  std::string target;
  std::string plan;
  std::string plan_digest;
  std::string provider_release_digest;
  bool cancel = false;
  bool prepare = false;
  std::optional<BundleClaim> bundle;
  std::optional<std::string> prefix;
  std::vector<std::string> software_artifacts;
};
struct RecoverOperation {
  std::string target;
};
struct Status {
  std::string target;
  std::optional<TargetScope> target_scope;
};
struct Launch {
  std::string target;
  std::string prefix;
  std::vector<std::string> arguments;
};
}  // namespace request

using ProviderRequest = std::variant<request::ProviderInfo, request::ValidateBundle, request::PlanOperation,
                                     request::ApplyOperation, request::RecoverOperation, request::Status,
                                     request::Launch>;

// `arguments` is the whole argument list, the command word first.
ProtocolResult<ProviderRequest> parse_provider_request(std::span<const std::string> arguments);

// The help text of one command, as printed by `<command> --help`.
std::string command_help(ProviderCommand command);

}  // namespace tolo
