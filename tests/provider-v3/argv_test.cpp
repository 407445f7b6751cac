/*
 * Tests how command lines turn into typed requests, for two parsers with different rules:
 * parse_provider_request and parse_maintenance_command. The error tables pair an argument list
 * with the full text shown to the user, which pins both the wording and the fault that is reported
 * first when a line has several. plan_args and apply_args give a complete valid line to which a
 * case appends words, so the appended words cause the result. Successful lines are checked by
 * reading the expected alternative out of the returned variant, and one test compares the help
 * texts.
 */
#include <gtest/gtest.h>

#include "provider-v3/src/argv/maintenance_command.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {
namespace {

// The braces hold two iterators, which cannot convert to std::string, so the vector's range
// constructor is chosen and not a list of two elements.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

struct ErrorCase {
  std::vector<std::string> args;
  // The reason code, a colon and the message, as display() joins them; the message field of the
  // error lacks the code.
  std::string display;
};

// Other lines pass a plain "d" for a digest and still parse, so the form of a digest is not judged
// by the argument parser.
const char* kDigest = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

// Holds each required flag, so no case built on it fails for a missing one. The extra words go
// last, which makes a repeated flag the second occurrence. The expiry "x" is accepted, since the
// parser does not read it as a time.
std::vector<std::string> plan_args(std::initializer_list<const char*> extra) {
  auto args = words({"plan-operation", "--target", "/t", "--json", "--operation", "install",
                     "--provider-release-digest", kDigest, "--operation-id", "op", "--expires-at", "x"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Also complete by itself. --prepare and --cancel are left out, as they exclude each other and a
// case has to choose.
std::vector<std::string> apply_args(std::initializer_list<const char*> extra) {
  auto args = words({"apply-operation", "--target", "/t", "--json", "--plan", "p", "--plan-digest", "d",
                     "--provider-release-digest", "r"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The rows fix an order of precedence. A flag without a value is reported before the question
// whether the flag is known: "--frob" at the end has no value, "--frob x" is not an argument.
// Missing flags are listed in a fixed order, not that of the command line, and an unknown flag is
// reported ahead of the clash between --prepare and --cancel. Of two unknown flags the
// alphabetically first is named, so --alpha wins over the earlier --zeta.
TEST(ProtocolArguments, ErrorsNameTheFlagAtFault) {
  const std::string pu = "provider_unavailable: ";
  // A flag is not taken as the value of the one before it, so "--target --json" leaves --target
  // empty. The form --target=/t is not split either, and that line counts as missing --target.
  const std::vector<ErrorCase> cases = {
      {words({"List"}), pu + "\"List\" is not a provider protocol v3 command"},
      {words({"provider-info", "--json"}), pu + "provider-info takes no arguments"},
      {words({"provider-info", "--"}), pu + "provider-info takes no arguments"},
      {words({"status", "--target", "/t", "--", "--json"}),
       pu + "status takes no arguments after --; only launch forwards them to the product it starts"},
      {words({"status", "--json", "--target", "/t", "--json"}), pu + "--json was given twice"},
      {words({"status", "-h"}), pu + "\"-h\" is not a flag"},
      {words({"status", "--json", "--target"}), pu + "--target has no value"},
      {words({"status", "--target", "--json"}), pu + "--target has no value"},
      {words({"status", "--json", "--target", "/t", "--frob", "x"}), pu + "--frob is not an argument of this command"},
      {words({"status", "--json", "--target", "/t", "--frob"}), pu + "--frob has no value"},
      {words({"status", "--json", "--target=/t", "/t"}), pu + "status is missing --target; run `status --json --help` for what it takes"},
      {words({"status", "--json", "--target", "/t", "--target-scope", "global"}),
       "unsupported_operation: \"global\" is not a target scope this build knows; it knows project, user_root"},
      {words({"plan-operation", "--target", "/t", "--json", "--operation", "install", "--provider-release-digest", "d"}),
       pu + "plan-operation is missing --operation-id, --expires-at; run `plan-operation --help` for what it takes"},
      {words({"plan-operation", "--expires-at", "e", "--operation-id", "i", "--target", "/t"}),
       pu + "plan-operation is missing --json, --operation, --provider-release-digest; run `plan-operation --help` for "
            "what it takes"},
      {plan_args({"--operation", "x"}), pu + "--operation was given twice"},
      {words({"plan-operation", "--target", "/t", "--json", "--operation", "Install", "--provider-release-digest", "d",
              "--operation-id", "i", "--expires-at", "e"}),
       "unsupported_operation: \"Install\" is not an operation this protocol defines"},
      {plan_args({"--bundle", "b", "--bundle-digest", "d"}),
       pu + "a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, --artifact-digest and "
            "--bundle-size"},
      {plan_args({"--prefix", "relative/dir"}), pu + "--prefix \"relative/dir\" is not an absolute path"},
      {plan_args({"--prefix", ""}), pu + "--prefix \"\" is not an absolute path"},
      {apply_args({"--plan", "q"}), pu + "--plan was given twice"},
      {apply_args({"--prepare", "--cancel", "--frob", "x"}), pu + "--frob is not an argument of this command"},
      {apply_args({"--prepare", "--cancel"}), pu + "--prepare and --cancel are mutually exclusive"},
      {apply_args({"--prepare", "--zeta", "1", "--alpha", "2"}), pu + "--alpha is not an argument of this command"},
      {words({"validate-bundle", "--target", "/t", "--json", "--bundle", "b", "--bundle-format", "f", "--bundle-digest",
              "d", "--artifact-digest", "a", "--bundle-size", "1", "--prepare"}),
       pu + "--prepare is not an argument of this command"},
      {words({"recover-operation", "--target", "/t", "--json", "--cancel", "--prepare"}),
       pu + "--cancel is not an argument of this command"},
  };
  for (const auto& c : cases) {
    auto result = parse_provider_request(c.args);
    ASSERT_FALSE(result) << c.display;
    EXPECT_EQ(result.error().display(), c.display);
  }
}

TEST(ProtocolArguments, BundleSizes) {
  // The size varies while the other four bundle flags stay in place, so a parsed line has a bundle
  // and it can be dereferenced. An empty result means that the whole line was refused.
  auto size_of = [](const char* size) {
    auto r = parse_provider_request(
        plan_args({"--bundle", "b", "--bundle-format", "f", "--bundle-digest", "d", "--artifact-digest", "a",
                   "--bundle-size", size}));
    return r ? std::optional(std::get<request::PlanOperation>(*r).bundle->bundle_size) : std::nullopt;
  };
  // A leading plus is allowed, but not a plus alone. 18446744073709551615 is the largest 64-bit
  // value; the next number, ending in 616, must be refused and not wrap round to 0.
  EXPECT_EQ(size_of("+4096"), 4096u);
  EXPECT_EQ(size_of("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"4k", "-1", "18446744073709551616", "+", ""}) EXPECT_EQ(size_of(bad), std::nullopt) << bad;
  auto r = parse_provider_request(plan_args(
      {"--bundle", "b", "--bundle-format", "f", "--bundle-digest", "d", "--artifact-digest", "a", "--bundle-size", "4k"}));
  EXPECT_EQ(r.error().message, "--bundle-size \"4k\" is not a decimal byte count");
}

// Values that merely look like flags are kept as they are: -x, -1 and --5 all arrive. A bare --
// with nothing after it is accepted here, although provider-info refuses even that.
TEST(ProtocolArguments, RequestsCarryTheirValues) {
  auto plan2 = parse_provider_request(words({"plan-operation", "--json", "--target", "/t", "--operation",
                                             "software_install", "--provider-release-digest", "d", "--operation-id",
                                             "-x", "--expires-at", "-1", "--capture-mode", "--5", "--prefix", "/", "--target-scope",
                                             "user_root", "--"}));
  ASSERT_TRUE(plan2);
  const auto& p = std::get<request::PlanOperation>(*plan2);
  EXPECT_EQ(p.operation, Operation::software_install);
  EXPECT_EQ(p.operation_id, "-x");
  EXPECT_EQ(p.expires_at, "-1");
  EXPECT_EQ(p.capture_mode, "--5");
  EXPECT_EQ(p.prefix, "/");
  EXPECT_EQ(p.target_scope, TargetScope::user_root);
  // Without any of the five bundle flags the bundle is unset and there is no error; giving some of
  // them is refused in the table above.
  EXPECT_FALSE(p.bundle);

  auto apply = parse_provider_request(
      apply_args({"--software-artifact", "a1", "--software-artifact", "a2", "--software-artifact", "a3", "--cancel"}));
  ASSERT_TRUE(apply);
  const auto& a = std::get<request::ApplyOperation>(*apply);
  // This flag may be repeated and collects its values in the order given, unlike --plan, where a
  // second one is an error.
  EXPECT_EQ(a.software_artifacts, words({"a1", "a2", "a3"}));
  EXPECT_TRUE(a.cancel);
  EXPECT_FALSE(a.prepare);

  auto launch = parse_provider_request(
      words({"launch", "--target", "/t", "--json", "--prefix", "/p", "--", "--help", "-x"}));
  ASSERT_TRUE(launch);
  // Words after -- are not interpreted, so --help here goes to the product and does not ask for
  // help on launch.
  EXPECT_EQ(std::get<request::Launch>(*launch).arguments, words({"--help", "-x"}));
}

// Descriptions line up 23 columns after the indent: --instruction-section takes 21 and two spaces,
// --target-scope takes 14 and nine. A new or longer flag has to keep that alignment for the
// comparisons to hold.
TEST(ProtocolHelp, TextsAreExact) {
  EXPECT_EQ(command_help(ProviderCommand::status),
            "status\n"
            "\n"
            "  Report the target's current state. Never changes it.\n"
            "\n"
            "Required:\n"
            "  --target\n"
            "  --json\n"
            "\n"
            "Optional:\n"
            "  --target-scope         which scope to measure the target under; absent, the target's own record "
            "decides\n");
  EXPECT_EQ(command_help(ProviderCommand::provider_info),
            "provider-info\n\n  Report capabilities. Takes no arguments at all, not even --json.\n");
  // The ellipsis counts as one column although it is three bytes in UTF-8, so padding by byte
  // length would shift this line.
  const std::string plan = command_help(ProviderCommand::plan_operation);
  EXPECT_NE(plan.find("\n  --bundle \u2026             the five bundle flags, for install and replace\n"),
            std::string::npos);
  EXPECT_NE(plan.find("\n  --instruction-section  marked user-global"), std::string::npos);
  // Compares everything from "Optional:" to the end, so a line added after it fails the test too.
  // If the heading were absent, substr would throw on the npos that find returns.
  EXPECT_EQ(command_help(ProviderCommand::launch).substr(command_help(ProviderCommand::launch).find("Optional:")),
            "Optional:\n  -- <args>              everything after a bare -- goes to the product verbatim\n");
}

// This parser treats dashes differently from the provider one. A word with a single dash counts as
// a setup name, so "list -h" is refused because list takes none. The form --target=/t is reported
// as an unknown argument and not as a missing target, and -- is refused outright.
TEST(MaintenanceArguments, ErrorsAndVariants) {
  const std::string pu = "provider_unavailable: ";
  const std::vector<ErrorCase> cases = {
      {words({"install", "--target", "/t", "base", "extra"}), pu + "install takes one setup name"},
      {words({"install", "--target", "/t"}), pu + "install requires a setup name; run `list` to see them"},
      {words({"install", "base"}), pu + "install requires --target <absolute-directory>"},
      {words({"status", "base", "--target", "/t"}), pu + "status takes no setup name"},
      {words({"hold", "--to", "1.0.0", "--target", "/t"}), pu + "--to is not an argument of hold"},
      {words({"rollback", "--to", "1.0.0", "--reason", "x", "--prefix", "/p"}), pu + "--reason is not an argument of rollback"},
      {words({"restore", "--backup", "--target", "/t"}), pu + "--backup has no value"},
      {words({"restore", "--target", "/t", "--target", "/u"}), pu + "--target was given twice"},
      {words({"diff", "--json", "--target", "/t"}), pu + "--json is not an argument of diff"},
      {words({"list", "--", "x"}), pu + "-- is not an argument of list"},
      {words({"list", "--version"}), pu + "--version is not an argument of list"},
      {words({"status", "--target=/t"}), pu + "--target=/t is not an argument of status"},
      {words({"list", "-h"}), pu + "list takes no setup name"},
      {words({"status", "--help"}), pu + "--help is not an argument of status"},
      {words({"backups", "--prefix", "/p", "--target", "/t"}), pu + "--prefix is not an argument of backups"},
      {words({"software"}), pu + "software requires --prefix <absolute-directory>"},
      {words({"remove", "--backup", "b", "--target", "/t"}), pu + "--backup is not an argument of remove"},
  };
  for (const auto& c : cases) {
    auto result = parse_maintenance_command(c.args);
    ASSERT_FALSE(result) << c.display;
    EXPECT_EQ(result.error().display(), c.display);
  }

  // A lone dash is a valid value for --backup, while in the table above --target after --backup is
  // not taken as one.
  auto restore = parse_maintenance_command(words({"restore", "--backup", "-", "--target", "/t"}));
  ASSERT_TRUE(restore);
  EXPECT_EQ(std::get<maintenance::Restore>(*restore).backup, "-");
  // list accepts a target although it can do without one; a bare flag such as --version is still
  // refused.
  EXPECT_TRUE(std::holds_alternative<maintenance::List>(*parse_maintenance_command(words({"list", "--target", "/t"}))));
  auto software = parse_maintenance_command(words({"software", "--target", "/t", "--prefix", "/p"}));
  EXPECT_EQ(std::get<maintenance::Software>(*software).prefix, "/p");
  auto hold = parse_maintenance_command(words({"hold", "--target", "/t"}));
  // Absent options stay unset in the request, here and for the --to of rollback, so whoever
  // carries out the command can tell "not given" from a value. Note that rollback parses with a
  // prefix and no target.
  EXPECT_FALSE(std::get<maintenance::Hold>(*hold).backup);
  auto rollback = parse_maintenance_command(words({"rollback", "--prefix", "/p"}));
  EXPECT_FALSE(std::get<maintenance::Rollback>(*rollback).to);
  auto install = parse_maintenance_command(words({"install", "minimal", "--target", "/t"}));
  EXPECT_EQ(std::get<maintenance::Install>(*install).setup, "minimal");
}

}  // namespace
}  // namespace tolo
