/*
 * Parses a provider protocol command line into a typed request and builds the help text of its
 * commands. The arguments before the first bare -- are gathered into a set, checked against the
 * command's required list and then consumed: each flag the command understands is taken out, so
 * whatever is left at the end is foreign to it. Help reads the same required lists, while the
 * optional lists serve help alone. The numeric values of the command enum index both the name
 * array and the table array, so all three must keep one order.
 */
#include "provider-v3/src/argv/provider_request.hpp"

#include <array>
#include <algorithm>
#include <map>

#include <fmt/ranges.h>

#include "platform/unicode.hpp"

namespace tolo {
namespace {

using namespace std::string_view_literals;

// An entry's position is the numeric value of its ProviderCommand: parse_provider_command casts
// the index to the enum, and display_protocol_command goes the other way.
constexpr std::array<std::string_view, kProviderCommandCount> kCommandNames = {
    "provider-info", "validate-bundle", "plan-operation", "apply-operation", "recover-operation", "status", "launch"};

// One line of help. `flag` is display text and need not be something to type as it stands: one
// entry stands for the five bundle flags, another shows the bare -- separator. What makes the
// parser accept an optional flag is a take_ call; an entry here only makes it visible.
struct OptionalPair {
  std::string_view flag;
  std::string_view text;
};

struct CommandTable {
  std::string_view description;
  std::span<const std::string_view> required;
  std::span<const OptionalPair> optional;
};

// The five bundle flags are all listed, which is what lets the validate_bundle case dereference
// its claim without a test.
constexpr std::array kValidateRequired = {"--target"sv,        "--json"sv,            "--bundle"sv,
                                          "--bundle-format"sv, "--bundle-digest"sv,   "--artifact-digest"sv,
                                          "--bundle-size"sv};
constexpr std::array kPlanRequired = {"--target"sv,       "--json"sv,          "--operation"sv, "--provider-release-digest"sv,
                                      "--operation-id"sv, "--expires-at"sv};
constexpr std::array kApplyRequired = {"--target"sv, "--json"sv, "--plan"sv, "--plan-digest"sv,
                                       "--provider-release-digest"sv};
constexpr std::array kTargetJson = {"--target"sv, "--json"sv};
// The launch case dereferences its prefix, so --prefix has to stay in this list.
constexpr std::array kLaunchRequired = {"--target"sv, "--json"sv, "--prefix"sv};

// Parsing does not tie these to particular operations: the plan carries whichever of them were
// given.
constexpr std::array kPlanOptional = {
    OptionalPair{"--prefix", "where a program lives; required by every software_* operation"},
    OptionalPair{"--backup-ref", "which slot a restore returns to"},
    OptionalPair{"--capture-mode", "complete_native captures the entire declared native surface"},
    OptionalPair{"--recovery-mode", "forward resumes install/replace/remove without configuration backups"},
    OptionalPair{"--permission-profile", "a profile this build declares"},
    OptionalPair{"--software-version", "exactly one pinned version, when not the current one"},
    OptionalPair{"--bundle \u2026", "the five bundle flags, for install and replace"},
    OptionalPair{"--target-scope", "which scope this target is; the plan binds the profile it selects"},
    OptionalPair{"--instruction-section", "marked user-global instruction bytes for patch_instruction_region"},
};
constexpr std::array kApplyOptional = {
    OptionalPair{"--prepare", "durably prepare exact forward configuration without publishing it"},
    OptionalPair{"--cancel", "cancel an exact forward configuration, software update or removal before effects start"},
    OptionalPair{"--prefix", "where a program lives; required by every software_* operation"},
    OptionalPair{"--software-artifact", "one per software_artifacts entry, in the plan's order"},
    OptionalPair{"--bundle \u2026", "the five bundle flags, for install and replace"},
};
constexpr std::array kStatusOptional = {
    OptionalPair{"--target-scope", "which scope to measure the target under; absent, the target's own record decides"},
};
constexpr std::array kLaunchOptional = {
    OptionalPair{"-- <args>", "everything after a bare -- goes to the product verbatim"},
};

// The tables are built once, on the first call. Their spans point at the constexpr arrays above,
// which live as long as the program, so the returned reference stays valid.
const CommandTable& table_of(ProviderCommand command) {
  static const std::array<CommandTable, kProviderCommandCount> tables = {
      CommandTable{"Report capabilities. Takes no arguments at all, not even --json.", {}, {}},
      CommandTable{"Check a bundle against the exact claim that named it. Touches nothing.", kValidateRequired, {}},
      CommandTable{"Produce a plan. Always pure: reads the target and the local disk, opens no socket.", kPlanRequired,
                   kPlanOptional},
      CommandTable{"Apply one exact plan under the target lock. --plan is the plan object, written canonically -- not "
                   "the envelope the planner printed around it.",
                   kApplyRequired, kApplyOptional},
      CommandTable{"Resolve an interrupted operation. Reads the journal to know what it is resolving.", kTargetJson, {}},
      CommandTable{"Report the target's current state. Never changes it.", kTargetJson, kStatusOptional},
      CommandTable{"Start the exact executable a software install placed. Never a name found on PATH.",
                   kLaunchRequired, kLaunchOptional},
  };
  return tables[static_cast<std::size_t>(command)];
}

// These stand alone; any other -- word takes the argument after it as its value. A new switch left
// out of this list would be refused for having no value or would swallow the next argument.
constexpr std::array kSwitches = {"--json"sv, "--cancel"sv, "--prepare"sv};

std::unexpected<ProtocolError> argument_error(std::string message) {
  return std::unexpected(ProtocolError::coded(ReasonCode::provider_unavailable, std::move(message)));
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The parsed flags of one command line. Value flags are ordered by the bytes
// of the flag text, so that leftovers are reported in a stable order.
class ArgumentSet {
 public:
  // In the order given, each at most once.
  std::vector<std::string> switches;
  // collect_flags leaves at least one value under every key, so front() on a found entry is valid.
  // Only --software-artifact can hold more than one.
  std::map<std::string, std::vector<std::string>> values;

  // --json is the one switch among the required flags, so it alone is looked up in `switches`; any
  // other name is sought among the value flags.
  bool has_flag(std::string_view flag) const {
    if (flag == "--json") return std::find(switches.begin(), switches.end(), flag) != switches.end();
    return values.find(std::string(flag)) != values.end();
  }

  // Taking a flag erases it, which is what marks it as understood for reject_leftover. A second
  // take of the same flag finds nothing.
  std::optional<std::string> take_optional(std::string_view flag) {
    auto it = values.find(std::string(flag));
    if (it == values.end()) return std::nullopt;
    std::string first = std::move(it->second.front());
    values.erase(it);
    return first;
  }

  ProtocolResult<std::string> take_required(std::string_view flag) {
    auto value = take_optional(flag);
    if (!value) return argument_error(fmt::format("{} is required", flag));
    return std::move(*value);
  }

  // Keeps the order of the command line. An absent flag gives an empty vector, not an error.
  std::vector<std::string> take_all(std::string_view flag) {
    auto it = values.find(std::string(flag));
    if (it == values.end()) return {};
    std::vector<std::string> all = std::move(it->second);
    values.erase(it);
    return all;
  }

  bool take_switch(std::string_view flag) {
    auto it = std::find(switches.begin(), switches.end(), flag);
    if (it == switches.end()) return false;
    switches.erase(it);
    return true;
  }

  // An absent prefix is no error here and gives an empty optional. A given one must begin with a
  // slash, so an empty value is refused too.
  ProtocolResult<std::optional<std::string>> take_prefix() {
    auto value = take_optional("--prefix");
    if (value && !value->starts_with('/'))
      return argument_error(fmt::format("--prefix {} is not an absolute path", quoted(*value)));
    return value;
  }

  // An unknown scope is refused with unsupported_operation, not with the code that argument_error
  // uses. The message spells the known scopes out by hand, so it has to be kept in step with
  // parse_target_scope.
  ProtocolResult<std::optional<TargetScope>> take_target_scope() {
    auto value = take_optional("--target-scope");
    if (!value) return std::optional<TargetScope>();
    if (auto scope = parse_target_scope(*value)) return scope;
    return refuse(ReasonCode::unsupported_operation, "{} is not a target scope this build knows; it knows {}",
                  quoted(*value), "project, user_root");
  }

  ProtocolResult<std::optional<BundleClaim>> take_bundle_claim() {
    static constexpr std::array flags = {"--bundle"sv, "--bundle-format"sv, "--bundle-digest"sv, "--artifact-digest"sv,
                                         "--bundle-size"sv};
    // All five flags or none: zero gives an empty optional, and one to four is an error. Counting
    // with has_flag takes nothing out of the set.
    std::size_t present = 0;
    for (auto flag : flags) present += has_flag(flag) ? 1 : 0;
    if (present == 0) return std::optional<BundleClaim>();
    if (present < flags.size())
      return argument_error(
          "a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, --artifact-digest and "
          "--bundle-size");
    BundleClaim claim;
    // The count has shown all five flags to be present, so each take below returns a value to
    // dereference.
    claim.path = *take_optional("--bundle");
    claim.bundle_format = *take_optional("--bundle-format");
    claim.bundle_digest = *take_optional("--bundle-digest");
    claim.artifact_digest = *take_optional("--artifact-digest");
    std::string size = *take_optional("--bundle-size");
    auto parsed = parse_decimal_u64(size);
    if (!parsed) return argument_error(fmt::format("--bundle-size {} is not a decimal byte count", quoted(size)));
    claim.bundle_size = *parsed;
    return claim;
  }

  // Has to run after the command's last take_ call, or flags it understands would be refused.
  // Value flags come first, and the map order picks the lowest in byte order: --alpha is reported
  // before --zeta, whichever was typed first.
  ProtocolResult<void> reject_leftover() const {
    if (!values.empty()) return argument_error(fmt::format("{} is not an argument of this command", values.begin()->first));
    if (!switches.empty()) return argument_error(fmt::format("{} is not an argument of this command", switches.front()));
    return {};
  }
};

// Sorts by shape alone and knows nothing of the command, so an unknown flag is stored with its
// value and surfaces later in reject_leftover. For `--json --target /x`, --json goes to the
// switches and --target takes /x.
ProtocolResult<ArgumentSet> collect_flags(std::span<const std::string> flags) {
  ArgumentSet set;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const std::string& arg = flags[k];
    if (arg.size() < 2 || !arg.starts_with("--")) return argument_error(fmt::format("{} is not a flag", quoted(arg)));
    if (std::find(kSwitches.begin(), kSwitches.end(), arg) != kSwitches.end()) {
      if (std::find(set.switches.begin(), set.switches.end(), arg) != set.switches.end())
        return argument_error(fmt::format("{} was given twice", arg));
      set.switches.push_back(arg);
      continue;
    }
    if (k + 1 >= flags.size()) return argument_error(fmt::format("{} has no value", arg));
    const std::string& next = flags[k + 1];
    // Only -- followed by a letter counts as another flag here, so values such as -5 or --5 are
    // accepted.
    if (next.size() > 2 && next.starts_with("--") && is_ascii_letter(next[2]))
      return argument_error(fmt::format("{} has no value", arg));
    // The lookup creates an empty slot at first sight, so a slot that already holds something
    // means a repeat.
    auto& slot = set.values[arg];
    if (!slot.empty() && arg != "--software-artifact") return argument_error(fmt::format("{} was given twice", arg));
    slot.push_back(next);
    // Steps over the value, on top of the loop's own step.
    ++k;
  }
  return set;
}

// Takes out of `set` what a plan can carry and leaves the rest for the caller's reject_leftover.
// The order of the takes decides which bad value is reported first: an unknown operation comes
// before a relative --prefix.
ProtocolResult<request::PlanOperation> take_plan_operation(ArgumentSet& set, std::string target) {
  request::PlanOperation plan;
  plan.target = std::move(target);
  std::string operation = TOLO_TRY(set.take_required("--operation"));
  auto parsed = parse_operation_name(operation);
  if (!parsed)
    return refuse(ReasonCode::unsupported_operation, "{} is not an operation this protocol defines", quoted(operation));
  plan.operation = *parsed;
  plan.provider_release_digest = TOLO_TRY(set.take_required("--provider-release-digest"));
  plan.operation_id = TOLO_TRY(set.take_required("--operation-id"));
  plan.expires_at = TOLO_TRY(set.take_required("--expires-at"));
  // Plain text options are stored as given; the bundle, the prefix and the target scope go through
  // takes that can refuse their value.
  plan.backup_ref = set.take_optional("--backup-ref");
  plan.capture_mode = set.take_optional("--capture-mode");
  plan.recovery_mode = set.take_optional("--recovery-mode");
  plan.permission_profile = set.take_optional("--permission-profile");
  plan.bundle = TOLO_TRY(set.take_bundle_claim());
  plan.prefix = TOLO_TRY(set.take_prefix());
  plan.software_version = set.take_optional("--software-version");
  plan.target_scope = TOLO_TRY(set.take_target_scope());
  plan.instruction_section = set.take_optional("--instruction-section");
  return plan;
}

}  // namespace

std::optional<ProviderCommand> parse_provider_command(std::string_view word) {
  for (std::size_t k = 0; k < kCommandNames.size(); ++k)
    if (kCommandNames[k] == word) return static_cast<ProviderCommand>(k);
  return std::nullopt;
}

std::string_view display_protocol_command(ProviderCommand command) {
  return kCommandNames[static_cast<std::size_t>(command)];
}

// One leading + is allowed, and so are leading zeros: +007 is 7. An empty text, a lone + and a
// minus sign give nullopt, as does a number that does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a 5 still fits and gives the largest value,
    // 18446744073709551615; for a 6 the bound drops to 1844674407370955160 and the text is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// `arguments` must hold at least the command word, because front() is read without a test.
ProtocolResult<ProviderRequest> parse_provider_request(std::span<const std::string> arguments) {
  const std::string& word = arguments.front();
  auto command = parse_provider_command(word);
  if (!command) return argument_error(fmt::format("{} is not a provider protocol v3 command", quoted(word)));
  const std::string_view name = display_protocol_command(*command);
  // Answered before flags are collected, so it needs no --target and never reaches the required
  // check.
  if (*command == ProviderCommand::provider_info) {
    if (arguments.size() > 1) return argument_error(fmt::format("{} takes no arguments", name));
    return request::ProviderInfo{};
  }

  auto rest = arguments.subspan(1);
  // Only the first -- splits; a later one belongs to what launch forwards. In `launch --target /t
  // -- a -- b`, `flags` is --target /t and `after` is a -- b.
  auto split = std::find(rest.begin(), rest.end(), "--");
  auto flags = rest.subspan(0, static_cast<std::size_t>(split - rest.begin()));
  std::span<const std::string> after;
  // The + 1 skips the -- itself. `after` is also empty when the -- comes last, so the other
  // commands accept a trailing one.
  if (split != rest.end()) after = rest.subspan(static_cast<std::size_t>(split - rest.begin()) + 1);
  if (*command != ProviderCommand::launch && !after.empty())
    return argument_error(
        fmt::format("{} takes no arguments after --; only launch forwards them to the product it starts", name));

  ArgumentSet set = TOLO_TRY(collect_flags(flags));

  // Collects every missing flag so that one message names them together, where the takes below
  // would stop at the first. Past this check, taking a required flag finds it present.
  std::vector<std::string_view> missing;
  for (auto flag : table_of(*command).required)
    if (!set.has_flag(flag)) missing.push_back(flag);
  // Plain `status --help` is the maintenance command's, which takes none.
  if (!missing.empty())
    return argument_error(fmt::format("{} is missing {}; run `{}{} --help` for what it takes", name,
                                      fmt::join(missing, ", "), name,
                                      *command == ProviderCommand::status ? " --json" : ""));

  std::string target = TOLO_TRY(set.take_required("--target"));
  // The required check has already seen --json; it is removed only so that reject_leftover does
  // not report it.
  set.take_switch("--json");

  ProviderRequest result;
  switch (*command) {
    // Returned above; the case is listed so that the switch names all seven commands.
    case ProviderCommand::provider_info: break;
    case ProviderCommand::validate_bundle: {
      auto claim = TOLO_TRY(set.take_bundle_claim());
      result = request::ValidateBundle{std::move(target), std::move(*claim)};
      break;
    }
    case ProviderCommand::plan_operation: result = TOLO_TRY(take_plan_operation(set, std::move(target))); break;
    case ProviderCommand::apply_operation: {
      request::ApplyOperation apply;
      apply.target = std::move(target);
      apply.plan = TOLO_TRY(set.take_required("--plan"));
      apply.plan_digest = TOLO_TRY(set.take_required("--plan-digest"));
      apply.provider_release_digest = TOLO_TRY(set.take_required("--provider-release-digest"));
      // Both switches are taken although they exclude each other. The check after the switch can
      // then name the conflict, where reject_leftover would call one of them foreign.
      apply.cancel = set.take_switch("--cancel");
      apply.prepare = set.take_switch("--prepare");
      apply.bundle = TOLO_TRY(set.take_bundle_claim());
      apply.prefix = TOLO_TRY(set.take_prefix());
      apply.software_artifacts = set.take_all("--software-artifact");
      result = std::move(apply);
      break;
    }
    case ProviderCommand::recover_operation: result = request::RecoverOperation{std::move(target)}; break;
    case ProviderCommand::status: {
      auto scope = TOLO_TRY(set.take_target_scope());
      result = request::Status{std::move(target), scope};
      break;
    }
    case ProviderCommand::launch: {
      auto prefix = TOLO_TRY(set.take_prefix());
      // `after` only views the caller's arguments, so the words are copied for the request to own.
      result = request::Launch{std::move(target), std::move(*prefix), std::vector<std::string>(after.begin(), after.end())};
      break;
    }
  }
  // Catches flags that are well formed but belong elsewhere: `status --target /t --json --prefix
  // /p` fails here, because the status case never takes --prefix.
  TOLO_TRY_VOID(set.reject_leftover());
  // A foreign flag is therefore reported ahead of this conflict.
  if (auto* apply = std::get_if<request::ApplyOperation>(&result); apply && apply->cancel && apply->prepare)
    return argument_error("--prepare and --cancel are mutually exclusive");
  return result;
}

std::string command_help(ProviderCommand command) {
  const CommandTable& table = table_of(command);
  std::string out = fmt::format("{}\n\n  {}\n", display_protocol_command(command), table.description);
  if (!table.required.empty()) {
    out += "\nRequired:\n";
    for (auto flag : table.required) out += fmt::format("  {}\n", flag);
  }
  if (!table.optional.empty()) {
    out += "\nOptional:\n";
    for (const auto& pair : table.optional) {
      // Width is counted in code points, not bytes, so that the texts line up: the ellipsis in the
      // bundle entry is one character but three bytes. That entry counts 10 and gets 12 blanks of
      // padding. The test against 22 keeps the unsigned subtraction from wrapping for a longer
      // flag.
      std::size_t chars = 0;
      for (std::size_t pos = 0; pos < pair.flag.size(); ++chars) next_code_point(pair.flag, pos);
      out += fmt::format("  {}{} {}\n", pair.flag, std::string(chars < 22 ? 22 - chars : 0, ' '), pair.text);
    }
  }
  return out;
}

}  // namespace tolo
