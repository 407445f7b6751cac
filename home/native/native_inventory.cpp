#include "home/native/native_inventory.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "home/native/native_file_set.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void add_if_present(std::vector<std::string>& list, std::string_view home, const std::string& rel) {
  if (!exists_following_links(join_path(home, rel))) return;
  if (std::find(list.begin(), list.end(), rel) == list.end()) list.push_back(rel);
}

}  // namespace

ProtocolResult<std::vector<std::string>> collect_native_inventory(const HarnessDescriptor& d, std::string_view home,
                                                                  std::optional<TargetScope> scope,
                                                                  const std::vector<std::string>& owned,
                                                                  const InventoryEffect& effect) {
  using Kind = InventoryEffect::Kind;
  switch (effect.kind) {
    case Kind::reset: return managed_native_names(d, scope);

    case Kind::catalog_setup: {
      std::vector<std::string> list = owned;
      auto names = list_directory_names(effect.setup_home_tree, /*follow_link=*/true);
      if (!names && !names.error().failure.absent())
        return std::unexpected(to_protocol_error(
            ProviderError{ErrorCode::state_unavailable,
                          fmt::format("cannot list {}", lossy_utf8(effect.setup_home_tree)), names.error().failure.cause}));
      if (names)
        for (const auto& name : *names)
          if (is_valid_utf8(name)) add_if_present(list, home, name);
      std::sort(list.begin(), list.end());
      return list;
    }

    case Kind::bundle: {
      std::vector<std::string> list = owned;
      std::vector<std::string> declared = effect.declared_paths;
      std::sort(declared.begin(), declared.end());
      for (const auto& path : declared) add_if_present(list, home, path);
      std::sort(list.begin(), list.end());
      return list;
    }

    case Kind::capture_only:
      if (owned.empty()) {
        auto loaded = TOLO_TRY_PROTOCOL(read_provider_state(d, home));
        if (loaded.kind == LoadedProviderState::Kind::absent) return list_present_native_paths(d, home, scope);
        return std::vector<std::string>{};
      }
      return owned;

    case Kind::other: break;
  }
  return owned;
}

}  // namespace tolo
