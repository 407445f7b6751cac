#include "storage/fs/stable_read.hpp"

#include <optional>
#include <string>

#include "storage/fs/entry_walk.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace {

// observe_entry_stably of `relative_path` beneath `anchor_fd` (the directory
// at `directory`), except that the walk goes on from a held root standing at
// an ancestor on the way instead of opening that ancestor by name: the
// ancestors before it are walked from the anchor, its own identity is taken
// from its held descriptor, and the rest is observed beneath it the same
// way. The keys stay those of the walk from the anchor.
Result<Observation> observe_beneath(int anchor_fd, std::string_view directory, std::string_view relative_path) {
  if (!check_forward_path(relative_path)) return std::unexpected(forward_configuration_changed_error());
  for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
       slash = relative_path.find('/', slash + 1)) {
    const std::string_view lead = relative_path.substr(0, slash);
    std::optional<UniqueFd> held = TOLO_TRY(open_held_directory(join_path(directory, lead)));
    if (!held) continue;

    // The ancestors between the anchor and the held directory, walked twice
    // around the observation as observe_entry_stably walks its own.
    EntryWalk first = TOLO_TRY(walk_entry_parents(anchor_fd, lead, false));
    std::optional<Observation> below;
    if (first.parent)
      below = TOLO_TRY(observe_beneath(held->get(), join_path(directory, lead), relative_path.substr(slash + 1)));
    EntryWalk second = TOLO_TRY(walk_entry_parents(anchor_fd, lead, false));
    if (second.parents != first.parents || static_cast<bool>(second.parent) != static_cast<bool>(first.parent))
      return std::unexpected(forward_configuration_changed_error());
    // An ancestor before the held directory absent: no file, as the walk
    // from the anchor finds.
    if (!below) return Observation{std::move(first.parents), std::nullopt, {}};

    Observation observation{std::move(first.parents), std::move(below->file), std::move(below->content)};
    observation.parents.emplace(std::string(lead), TOLO_TRY(stat_open_descriptor(held->get())));
    for (const auto& [key, identity] : below->parents)
      observation.parents.emplace(std::string(lead) + "/" + key, identity);
    return observation;
  }
  return observe_entry_stably(anchor_fd, relative_path);
}

}  // namespace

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
  // Beneath a held root both opens start from the held descriptor, which
  // nothing swapped in at the path can replace.
  UniqueFd first = TOLO_TRY(open_plain_directory(directory));
  const Identity before = TOLO_TRY(stat_open_descriptor(first.get()));
  Observation observation = TOLO_TRY(observe_beneath(first.get(), directory, relative_path));
  if (between) between();
  UniqueFd second = TOLO_TRY(open_plain_directory(directory));
  const Identity after = TOLO_TRY(stat_open_descriptor(second.get()));
  if (after != before) return std::unexpected(forward_configuration_changed_error());
  return observation;
}

}  // namespace tolo
