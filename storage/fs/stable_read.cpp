#include "storage/fs/stable_read.hpp"

#include "storage/fs/entry_walk.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

Result<Observation> observe_entry_stably(int anchor_fd, std::string_view relative_path) {
  EntryWalk first = TOLO_TRY(walk_entry_parents(anchor_fd, relative_path, false));
  Observation observation;
  if (first.parent) {
    const std::size_t slash = relative_path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    std::optional<ObservedFile> file = TOLO_TRY(observe_file(first.parent.get(), name));
    if (file) {
      observation.file = std::move(file->stamp);
      observation.content = std::move(file->content);
    }
  }
  EntryWalk second = TOLO_TRY(walk_entry_parents(anchor_fd, relative_path, false));
  if (second.parents != first.parents || static_cast<bool>(second.parent) != static_cast<bool>(first.parent))
    return std::unexpected(forward_configuration_changed_error());
  observation.parents = std::move(first.parents);
  return observation;
}

Result<Observation> read_file_stably(std::string_view directory, std::string_view relative_path) {
  return detail::read_file_stably(directory, relative_path, {});
}

Result<Observation> detail::read_file_stably(std::string_view directory, std::string_view relative_path,
                                             const std::function<void()>& between) {
  UniqueFd first = TOLO_TRY(open_plain_directory(directory));
  const Identity before = TOLO_TRY(stat_open_descriptor(first.get()));
  Observation observation = TOLO_TRY(observe_entry_stably(first.get(), relative_path));
  if (between) between();
  UniqueFd second = TOLO_TRY(open_plain_directory(directory));
  const Identity after = TOLO_TRY(stat_open_descriptor(second.get()));
  if (after != before) return std::unexpected(forward_configuration_changed_error());
  return observation;
}

}  // namespace tolo
