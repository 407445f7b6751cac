#include "harness-runtime/src/maintenance/executor.hpp"

#include <array>

namespace tolo {

ProtocolResult<void> run_maintenance_command(const HarnessDescriptor&, const MaintenanceCommand& command) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "list",      "status", "install", "hold",  "release", "software", "rollback",
      "reinstall", "select", "backups", "restore", "adopt", "remove",   "diff"};
  return std::unexpected(ProtocolError::coded(
      ReasonCode::unsupported_operation, fmt::format("this build does not carry {} yet", kWords[command.index()])));
}

}  // namespace tolo
