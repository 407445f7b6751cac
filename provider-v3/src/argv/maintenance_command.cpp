/*
 * Turns a maintenance command line into the one variant alternative that belongs to its word. A
 * single pass first sorts the arguments into option slots and setup names; only then are they held
 * against what that word accepts and needs. Errors share one reason code and differ in their
 * message. The argument list must not be empty, and its first entry is expected to have passed the
 * word check.
 */
#include "provider-v3/src/argv/maintenance_command.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tolo {
namespace {

using namespace std::string_view_literals;

// Used for recognition only: the parser below compares against its own literals, so a new word
// needs an entry here and a branch there.
constexpr std::array kWords = {"list"sv,    "status"sv, "install"sv, "select"sv, "reinstall"sv,
                               "diff"sv,    "backups"sv, "restore"sv, "hold"sv,  "release"sv,
                               "remove"sv,  "adopt"sv,  "software"sv, "rollback"sv};

std::unexpected<ProtocolError> maintenance_argument_error(std::string message) {
  return std::unexpected(ProtocolError::coded(ReasonCode::provider_unavailable, std::move(message)));
}

struct Parsed {
  std::optional<std::string> to, target, backup, prefix, reason;
  std::vector<std::string> setups;

  // Returns the slot to fill, or null when `flag` is no option, so one lookup tells the parser
  // whether a value has to follow.
  std::optional<std::string>* option(std::string_view flag) {
    if (flag == "--to") return &to;
    if (flag == "--target") return &target;
    if (flag == "--backup") return &backup;
    if (flag == "--prefix") return &prefix;
    if (flag == "--reason") return &reason;
    return nullptr;
  }
};

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

ProtocolResult<void> check_no_setup_name(std::string_view word, const Parsed& p) {
  if (!p.setups.empty()) return maintenance_argument_error(fmt::format("{} takes no setup name", word));
  return {};
}

ProtocolResult<std::string> require_target(std::string_view word, const Parsed& p) {
  if (!p.target) return maintenance_argument_error(fmt::format("{} requires --target <absolute-directory>", word));
  return *p.target;
}

ProtocolResult<std::string> require_one_setup_name(std::string_view word, const Parsed& p) {
  if (p.setups.empty()) return maintenance_argument_error(fmt::format("{} requires a setup name; run `list` to see them", word));
  if (p.setups.size() > 1) return maintenance_argument_error(fmt::format("{} takes one setup name", word));
  return p.setups.front();
}

ProtocolResult<std::string> require_prefix(std::string_view word, const Parsed& p) {
  if (!p.prefix) return maintenance_argument_error(fmt::format("{} requires --prefix <absolute-directory>", word));
  return *p.prefix;
}

}  // namespace

bool is_maintenance_word(std::string_view word) {
  return std::find(kWords.begin(), kWords.end(), word) != kWords.end();
}

ProtocolResult<MaintenanceCommand> parse_maintenance_command(std::span<const std::string> arguments) {
  const std::string_view word = arguments.front();
  Parsed p;
  for (std::size_t k = 1; k < arguments.size(); ++k) {
    const std::string& arg = arguments[k];
    if (auto* slot = p.option(arg)) {
      // A value may not itself begin with --, so `--target --to` reports that --target has no
      // value instead of taking the next option for a directory. A single dash is accepted, as in
      // `--reason -x`.
      if (k + 1 >= arguments.size() || (arguments[k + 1].size() >= 2 && arguments[k + 1].starts_with("--")))
        return maintenance_argument_error(fmt::format("{} has no value", arg));
      // A slot that is already set means a repeat, even when the first value was the empty string.
      if (slot->has_value()) return maintenance_argument_error(fmt::format("{} was given twice", arg));
      *slot = arguments[++k];
      continue;
    }
    if (arg.size() >= 2 && arg.starts_with("--"))
      return maintenance_argument_error(fmt::format("{} is not an argument of {}", arg, word));
    p.setups.push_back(arg);
  }

  // Options that belong to other words are refused before requirements are checked: `status
  // --backup x` complains of --backup, not of the absent --target.
  if (p.backup && !one_of(word, {"hold", "restore", "release"}))
    return maintenance_argument_error(fmt::format("--backup is not an argument of {}", word));
  if (p.prefix && !one_of(word, {"software", "rollback"}))
    return maintenance_argument_error(fmt::format("--prefix is not an argument of {}", word));
  if (p.to && word != "rollback") return maintenance_argument_error(fmt::format("--to is not an argument of {}", word));
  if (p.reason && word != "hold") return maintenance_argument_error(fmt::format("--reason is not an argument of {}", word));

  using namespace maintenance;
  if (word == "list") {
    TOLO_TRY_VOID(check_no_setup_name(word, p));
    return List{};
  }
  if (word == "install" || word == "select") {
    // The target is asked for first, so a bare `install` is told about --target before the setup
    // name.
    std::string target = TOLO_TRY(require_target(word, p));
    std::string setup = TOLO_TRY(require_one_setup_name(word, p));
    if (word == "install") return Install{std::move(target), std::move(setup)};
    return Select{std::move(target), std::move(setup)};
  }
  // The words handled below take no setup name, so one check serves them all.
  TOLO_TRY_VOID(check_no_setup_name(word, p));
  if (word == "software") return Software{TOLO_TRY(require_prefix(word, p))};
  if (word == "rollback") return Rollback{TOLO_TRY(require_prefix(word, p)), p.to};
  std::string target = TOLO_TRY(require_target(word, p));
  if (word == "status") return Status{std::move(target)};
  if (word == "reinstall") return Reinstall{std::move(target)};
  if (word == "diff") return Diff{std::move(target)};
  if (word == "backups") return Backups{std::move(target)};
  if (word == "restore") return Restore{std::move(target), p.backup};
  if (word == "hold") return Hold{std::move(target), p.backup, p.reason};
  if (word == "release") return Release{std::move(target), p.backup};
  if (word == "remove") return Remove{std::move(target)};
  // Adopt is what remains once the other thirteen words have returned, so a word not compared
  // above would end here too.
  return Adopt{std::move(target)};
}

}  // namespace tolo
