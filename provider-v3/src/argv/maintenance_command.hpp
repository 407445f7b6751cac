#pragma once
// The maintenance command line: the fourteen words a person types, their
// five options and positional setup names.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/errors.hpp"

namespace tolo {

// The words that select the maintenance surface, compared byte for byte.
bool is_maintenance_word(std::string_view word);

namespace maintenance {
struct List {};
struct Status { std::string target; };
struct Install { std::string target; std::string setup; };
struct Hold { std::string target; std::optional<std::string> backup; std::optional<std::string> reason; };
struct Release { std::string target; std::optional<std::string> backup; };
struct Software { std::string prefix; };
struct Rollback { std::string prefix; std::optional<std::string> to; };
struct Reinstall { std::string target; };
struct Select { std::string target; std::string setup; };
struct Backups { std::string target; };
struct Restore { std::string target; std::optional<std::string> backup; };
struct Adopt { std::string target; };
struct Remove { std::string target; };
struct Diff { std::string target; };
}  // namespace maintenance

using MaintenanceCommand =
    std::variant<maintenance::List, maintenance::Status, maintenance::Install, maintenance::Hold, maintenance::Release,
                 maintenance::Software, maintenance::Rollback, maintenance::Reinstall, maintenance::Select,
                 maintenance::Backups, maintenance::Restore, maintenance::Adopt, maintenance::Remove,
                 maintenance::Diff>;

// `arguments` is the whole argument list, the word first.
ProtocolResult<MaintenanceCommand> parse_maintenance_command(std::span<const std::string> arguments);

}  // namespace tolo
