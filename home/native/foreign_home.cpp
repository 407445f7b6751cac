#include "home/native/foreign_home.hpp"

#include <sys/stat.h>

#include <fmt/ranges.h>
#include <string>
#include <vector>

#include "home/native/native_file_set.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {
// Presence as a person would see it: links followed, any failure absent.
bool exists_following_links(std::string_view home, std::string_view name) {
  struct stat st {};
  return stat_held_path(join_path(home, name), st, true) == 0;
}
}  // namespace

ProtocolResult<void> detect_foreign_home(const HarnessDescriptor& d, const LoadedProviderState& loaded,
                                         std::string_view home, std::optional<TargetScope> scope) {
  if (d.foreign_edition_markers.empty()) return {};
  if (loaded.kind == LoadedProviderState::Kind::current) return {};

  for (const auto& name : managed_native_names(d, scope))
    if (exists_following_links(home, name)) return {};

  std::vector<std::string_view> present;
  const ForeignEditionMarker* first = nullptr;
  for (const auto& marker : d.foreign_edition_markers) {
    if (!exists_following_links(home, marker.file)) continue;
    present.push_back(marker.file);
    if (!first) first = &marker;
  }
  if (!first) return {};
  return refuse(ReasonCode::unsupported_native_surface,
                "{} holds {} and none of {}'s own files, which is what {}'s configuration home looks like. {} keeps "
                "its configuration in {}; this program configures {} in {}. Nothing has been changed. Name the "
                "target you meant.",
                lossy_utf8(home), fmt::join(present, " and "), d.display_name, first->edition, first->edition,
                first->home, d.display_name, d.documented_home);
}

}  // namespace tolo
