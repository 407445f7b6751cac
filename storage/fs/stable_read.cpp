#include "storage/fs/stable_read.hpp"

#include <fcntl.h>

#include <optional>
#include <string>

#include "platform/unicode.hpp"
#include "storage/fs/entry_walk.hpp"
#include "storage/fs/held_root.hpp"
#include "storage/fs/observe_file.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_directory.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo {

namespace {

// The anchor for `directory` when a held root contains it: the held
// descriptor, with the names below it opened one at a time without
// following a link. None when no held root contains `directory`.
Result<std::optional<UniqueFd>> open_held_anchor(std::string_view directory) {
  auto start = held_start(directory);
  if (!start) return std::unexpected(forward_error_at_path(start.error().value(), lossy_utf8(directory)));
  if (!*start) return std::optional<UniqueFd>();
  UniqueFd current = std::move((*start)->directory);
  const std::vector<std::string>& below = (*start)->below;
  for (std::size_t i = 0; i < below.size(); ++i) {
    const int flags = i + 1 < below.size() ? O_PATH : O_RDONLY;
    UniqueFd next(::openat(current.get(), below[i].c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(directory_refusal(errno, current.get(), below[i]));
    current = std::move(next);
  }
  if (below.empty()) {
    // The held descriptor may be a bare path handle; observing reads through it.
    UniqueFd reopened(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reopened) return std::unexpected(forward_error_on(errno, current.get()));
    current = std::move(reopened);
  }
  TOLO_TRY_VOID(stat_open_descriptor(current.get()));
  return std::optional<UniqueFd>(std::move(current));
}

// The held root that stands exactly at `path`, opened to be read from.
Result<std::optional<UniqueFd>> held_directory_at(const std::string& path) {
  auto start = held_start(path);
  if (!start) return std::unexpected(forward_error_at_path(start.error().value(), lossy_utf8(path)));
  if (!*start || !(*start)->below.empty()) return std::optional<UniqueFd>();
  UniqueFd opened(::openat((*start)->directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return std::unexpected(forward_error_on(errno, (*start)->directory.get()));
  return std::optional<UniqueFd>(std::move(opened));
}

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
    std::optional<UniqueFd> held = TOLO_TRY(held_directory_at(join_path(directory, lead)));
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
  // Beneath a held root the directory is reached from the held descriptor,
  // which nothing swapped in at its path can replace: there is nothing to
  // open again and compare.
  if (std::optional<UniqueFd> held = TOLO_TRY(open_held_anchor(directory))) {
    Observation observation = TOLO_TRY(observe_beneath(held->get(), directory, relative_path));
    if (between) between();
    return observation;
  }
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
