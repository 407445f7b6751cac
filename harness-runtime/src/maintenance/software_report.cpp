#include "harness-runtime/src/maintenance/software_report.hpp"

#include "harness-runtime/src/maintenance/report_text.hpp"
#include "platform/unicode.hpp"
#include "software/admission/pending_way_out.hpp"
#include "software/listing/installed_versions.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"

namespace tolo {

ProtocolResult<void> report_installed_software(const HarnessDescriptor& descriptor, std::string_view prefix) {
  // The commands the report names take an absolute prefix; a relative one
  // is refused here as they refuse it.
  if (!prefix.starts_with('/'))
    return refuse(ReasonCode::provider_unavailable, "--prefix {} is not an absolute path", quoted(prefix));
  const std::string_view command = descriptor.release_catalog->command;
  // Resolved once: the versions, the exposure and what is pending are all
  // read beneath the one directory opened here.
  std::optional<UniqueFd> held;
  if (auto opened = open_absolute_directory(prefix)) held = std::move(*opened);
  const InstalledVersions installed =
      held ? list_installed_versions(PrefixAt{prefix, held->get()}, command) : list_installed_versions(prefix, command);
  // While an operation is pending only its own way out goes through, and a
  // rollback is refused.
  const std::optional<std::string> pending =
      held ? pending_software_way_out(held->get(), prefix, command) : pending_software_way_out_at(prefix, command);
  const auto print_pending = [&] {
    print_line("");
    print_line(fmt::format("  Not finished: {}", *pending));
  };
  if (installed.versions.empty()) {
    print_line(fmt::format("No version of {} is installed under {}.", command, prefix));
    if (pending) print_pending();
    return {};
  }
  print_line(fmt::format("{} under {}:", command, prefix));
  print_line("");
  for (const std::string& version : installed.versions)
    print_line(fmt::format("  {}{}", version == installed.exposed ? "* " : "  ", version));
  print_line("");
  if (installed.linked_bin)
    print_line(fmt::format("  Nothing is exposed: {}, and nothing is read through it; move it out of the prefix, then "
                           "rollback --to <version> --prefix {} exposes an installed version.",
                           describe_link_in_prefix(*installed.linked_bin), prefix));
  else if (installed.exposed)
    print_line(fmt::format("  {}/bin/{} runs {}", prefix, command, *installed.exposed));
  else if (installed.damaged_exposure && installed.command_leads_to)
    print_line(fmt::format("  Nothing is exposed: {}/bin/{} leads to {}{}, and launch would not run it as installed.",
                           prefix, command, *installed.command_leads_to,
                           installed.damaged_exposure->empty()
                               ? std::string()
                               : fmt::format(" while the rest of bin names {}", *installed.damaged_exposure)));
  else if (installed.damaged_exposure && !installed.damaged_exposure->empty())
    print_line(fmt::format("  Nothing is exposed: {}/bin/{} names {}, but launch would not run it as installed.",
                           prefix, command, *installed.damaged_exposure));
  else
    print_line(fmt::format("  Nothing is exposed: {}/bin/{} names no installed version.", prefix, command));
  // A damaged exposure is replaced by a rollback to an intact version; the
  // only version installed, itself the damaged one, by its install again,
  // which sets aside what it finds changed (a rollback to it is refused).
  const bool only_damaged = installed.versions.size() == 1 && !installed.exposed && !installed.linked_bin &&
                            installed.damaged_exposure == installed.versions.front();
  if (pending) {
    print_pending();
  } else if (only_damaged) {
    print_line("");
    print_line(fmt::format("  Repair it with:  plan-operation --target <target> --prefix {} --json --operation "
                           "software_install --software-version {} (<target> being the configuration home the "
                           "agent runs with, and with the caller's --provider-release-digest, --operation-id and "
                           "--expires-at), then apply-operation with that plan and the archive it names",
                           prefix, installed.versions.front()));
  } else if (installed.versions.size() > 1 || (!installed.exposed && !installed.linked_bin && installed.damaged_exposure)) {
    print_line("");
    print_line(fmt::format("  Change it with:  rollback --to <version> --prefix {}", prefix));
  }
  return {};
}

}  // namespace tolo
