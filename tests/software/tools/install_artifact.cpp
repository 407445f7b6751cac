// A test-only front end to installation, built with the tests and never
// installed: the program installs only the archives its compiled-in catalog
// names, so this is how the benchmarks install an archive of their own. It
// locks PREFIX (an existing directory), admits one install operation of
// VERSION as COMMAND, and installs ARTIFACT through the same steps an apply
// takes: verification, extraction into a stage, promotion, the exposure
// switch, the receipt and the end of the operation.
//
//   install-artifact --size N --sha256 DIGEST --member PATH [--command NAME] (--tar-gz | --zip)
//                    ARTIFACT PREFIX VERSION
//
// Prints the number of installed files. Exit codes: 0 installed, 1 refused
// (the error on standard error), 2 usage.

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "software/admission/operation_admission.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/install/installation.hpp"
#include "software/observation/tree_observation.hpp"

namespace {

using namespace tolo;

int usage(std::string_view problem) {
  fmt::print(stderr,
             "install-artifact: {}\nusage: install-artifact --size N --sha256 DIGEST --member PATH [--command NAME] "
             "(--tar-gz | --zip) ARTIFACT PREFIX VERSION\n",
             problem);
  return 2;
}

int refused(const ProviderError& error) {
  fmt::print(stderr, "{}\n", error.display());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<std::uint64_t> size;
  std::string sha256;
  std::string member;
  std::string command = "tolo";
  std::optional<ArchiveKind> kind;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--size") {
      const auto text = value();
      std::uint64_t parsed = 0;
      if (!text || std::from_chars(text->data(), text->data() + text->size(), parsed).ptr != text->data() + text->size())
        return usage("--size takes a decimal number");
      size = parsed;
    } else if (arg == "--sha256" || arg == "--member" || arg == "--command") {
      const auto text = value();
      if (!text) return usage(fmt::format("{} takes a value", arg));
      (arg == "--sha256" ? sha256 : arg == "--member" ? member : command) = *text;
    } else if (arg == "--tar-gz" || arg == "--zip") {
      kind = arg == "--zip" ? ArchiveKind::zip : ArchiveKind::tar_gz;
    } else if (arg.starts_with("--")) {
      return usage(fmt::format("unknown option {}", arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (!size || sha256.empty() || member.empty() || !kind || positional.size() != 3)
    return usage("an artifact, a prefix, a version, --size, --sha256, --member and an archive kind are required");
  const std::string prefix_path(positional[1]);
  const std::string version(positional[2]);

  const ReleaseBuild build{"linux/x86_64", "", sha256, member, *size, *kind};
  const AgentRelease release{version, command, std::span<const ReleaseBuild>(&build, 1)};
  // Any well-formed binding will do: nothing here is ever applied again.
  const Intent intent{operation::Binding{"install-artifact", "sha256:" + std::string(64, '0')}, command, version,
                      IntentKind::install};

  auto artifact = read_verified_software_artifact(build, positional[0]);
  if (!artifact) return refused(artifact.error());
  auto observed = observe_prefix_digest(prefix_path, kPrefixControlName);
  if (!observed) return refused(observed.error());
  auto locked = lock_software_prefix(prefix_path);
  if (!locked) return refused(locked.error());
  auto state = find_recorded_software_operation(*locked, intent);
  if (!state) return refused(state.error());
  if (state->kind != RecordedOperationState::Kind::unrecorded)
    return usage("the prefix already holds this tool's operation; give it a fresh prefix");
  if (auto admitted = admit_software_operation(*locked, intent, release, observed->digest, std::nullopt); !admitted)
    return refused(admitted.error());
  auto outcome = run_software_install(*locked, intent, release, build, std::move(*artifact));
  if (!outcome) return refused(outcome.error());
  fmt::print("{}\n", outcome->files);
  return 0;
}
