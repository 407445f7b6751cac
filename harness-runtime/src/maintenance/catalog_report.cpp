#include "harness-runtime/src/maintenance/catalog_report.hpp"

#include <string>
#include <vector>

#include "harness-runtime/src/maintenance/report_text.hpp"
#include "home/setup_catalog/catalog_loader.hpp"
#include "home/setup_catalog/catalog_locator.hpp"

namespace tolo {

namespace {

// What the report shows of a setup, copied out so the catalog (possibly an
// unpacked temporary copy) is let go before anything is printed.
struct ListedSetup {
  std::string id;
  std::string description;
  std::uint64_t file_count;
  std::string definition_digest;
};

ProtocolResult<std::vector<ListedSetup>> load_listed_setups(const HarnessDescriptor& descriptor) {
  auto catalog = TOLO_TRY(locate_setup_catalog(descriptor));
  auto setups = TOLO_TRY(load_setup_catalog(catalog));
  std::vector<ListedSetup> listed;
  for (const auto& setup : setups)
    listed.push_back({setup.id(), setup.manifest.description, setup.file_count, setup.definition_digest});
  return listed;
}

}  // namespace

ProtocolResult<void> report_setup_catalog(const HarnessDescriptor& descriptor) {
  const auto setups = TOLO_TRY(load_listed_setups(descriptor));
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
