#include "home/native/native_inventory.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "home/native/native_file_set.hpp"
#include "home/provider_state/state_file.hpp"
#include "platform/unicode.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/path_parents.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/unique_fd.hpp"
#include "storage/fs/link_free.hpp"

namespace tolo {

namespace {

// Whether anything exists at relative paths beneath the home, links
// followed. Each path is looked up by its name in its directory, held open
// while the paths after it stay there; a directory that is not there has
// nothing beneath it to look up.
class Presence {
 public:
  explicit Presence(std::string_view home) : home_(home), root_(open_held_path(home_, O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (root_) parents_.emplace(root_.get(), home_);
  }

  bool exists(const std::string& rel) {
    struct stat st {};
    if (parents_) return parents_->status(rel, st, 0) == 0;
    return stat_held_path(join_path(home_, rel), st, true) == 0;
  }

 private:
  std::string home_;
  UniqueFd root_;
  std::optional<PathParents> parents_;
};

// The paths of `candidates` present beneath the home added to `list`, each
// once.
void add_present(std::vector<std::string>& list, std::string_view home, const std::vector<std::string>& candidates) {
  Presence presence(home);
  std::unordered_set<std::string> listed(list.begin(), list.end());
  for (const auto& rel : candidates)
    if (!listed.contains(rel) && presence.exists(rel)) {
      listed.insert(rel);
      list.push_back(rel);
    }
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
      if (names) {
        std::vector<std::string> valid;
        for (const auto& name : *names)
          if (is_valid_utf8(name)) valid.push_back(name);
        add_present(list, home, valid);
      }
      std::sort(list.begin(), list.end());
      return list;
    }

    case Kind::bundle: {
      std::vector<std::string> list = owned;
      std::vector<std::string> declared = effect.declared_paths;
      std::sort(declared.begin(), declared.end());
      add_present(list, home, declared);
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
