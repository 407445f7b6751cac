/*
 * Prints the setup catalog as a list, one block per setup with its id, its wrapped description and
 * its file count beside a shortened digest, and ends with the install command that takes such an
 * id.
 */
#include "harness-runtime/src/maintenance/catalog_report.hpp"

#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/setup_catalog/catalog_summary.hpp"

namespace tolo {

ProtocolResult<void> report_setup_catalog(const HarnessDescriptor& descriptor) {
  // Read before anything is printed; the compiled-in catalog is never unpacked for this.
  const auto setups = TOLO_TRY(summarise_setup_catalog(descriptor));
  // An empty catalog is a successful answer, not a refusal; returning here keeps the heading and
  // the install hint from being printed.
  if (setups.empty()) {
    print_line(fmt::format("{}: no setups in the catalog.", descriptor.provider_id));
    return {};
  }
  print_line(fmt::format("Setups for {} ({}):", descriptor.display_name, descriptor.vendor));
  print_line("");
  for (const auto& setup : setups) {
    print_line(fmt::format("  {}", setup.id));
    for (const auto& line : wrap_description_lines(setup.description)) print_line(fmt::format("      {}", line));
    print_line(fmt::format("      {} files, definition {}", setup.file_count, abbreviate_digest(setup.definition_digest)));
  }
  print_line("");
  print_line("Install one with:  install <id> --target <absolute-directory>");
  return {};
}

}  // namespace tolo
