/*
 * Compares what now stands at the paths a journal names with what the journal says stood there
 * before, and turns the answer into one sentence for the user. A path is admitted first, then
 * looked at without following links, then its tree digest is set against the recorded one; paths
 * that lost their old content are searched for in the completed slots. A separate pass over the
 * same paths gathers staging files and moves them into quarantine. Looking changes nothing on
 * disk, only that second pass does, and a failure in either leaves through one wrapper that tells
 * the user how to run recovery again.
 */
#include "setup-core/src/apply/left_standing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "backups/completed_slots.hpp"
#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/state_file.hpp"
#include "model/identity_exclusions.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/recovery_answer.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/fs/directory_names.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/sys_result.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

namespace {

ProtocolError cannot_read_standing(std::string_view path, int err) {
  return to_protocol_error(failed_read_error(lossy_utf8(path), err));
}

// Whether something stands at `relative` beneath the target's root (a link
// is not followed); a look that fails otherwise than by absence is the
// error.
ProtocolResult<bool> stands(const std::string& root, const std::string& relative) {
  const std::string path = join_path(root, relative);
  auto st = stat_link_free(path);
  if (st) return true;
  if (st.error().value() == ENOENT) return false;
  return std::unexpected(cannot_read_standing(path, st.error().value()));
}

// The journal's paths that a look may follow: clean, relative, within the
// provider's namespaces. Anything else in a record read back from disk is
// passed over, never looked at.
bool admissible(const HarnessDescriptor& descriptor, const std::string& path) {
  return check_durable_relative_path(path).has_value() && within_declared_namespaces(path, descriptor);
}

// Whether the completed slot of `record` holds a copy of `relative`: its
// payload has an entry there, or its native snapshot a member.
ProtocolResult<bool> slot_holds(const PoolLocation& location, const SlotRecord& record, const std::string& relative) {
  if (const auto& snapshot = record.native_snapshot) {
    // A snapshot based on the parent keys its entries from the directory above the target, so the
    // target's own name goes in front: for a target /home/u/.x, the path a/b is looked up as
    // .x/a/b.
    std::string member = relative;
    if (snapshot->base_root == BaseRoot::parent)
      member = join_path(file_name(location.target.canonical_path).value_or(""), relative);
    return snapshot->entries.contains(member);
  }
  // Without a snapshot the slot's payload is laid out like the target, so the same look used on
  // the target answers here with the payload as root.
  const std::string payload = join_path(join_path(location.pool.path, record.backup_ref), kSlotPayloadName);
  return stands(payload, relative);
}

std::string paths_text(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  for (const auto& path : paths) shown.push_back(lossy_utf8(path));
  return conjoined(shown);
}

// Every staging file beneath the directory open at `dir` (shown as `shown`),
// at any depth, by its path, never through a link.
ProtocolResult<void> collect_staging(int dir, const std::string& shown, std::vector<std::string>& found) {
  // Entries are reached through the open descriptor, so `shown` serves only to build the reported
  // paths and the error texts.
  auto names = list_names_at(dir);
  if (!names) return std::unexpected(cannot_read_standing(shown, names.error().failure.err));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished between the listing and this call is no failure, there is simply
      // nothing left to keep.
      if (errno == ENOENT) continue;
      return std::unexpected(cannot_read_standing(join_path(shown, name), errno));
    }
    if (S_ISREG(st.st_mode) && is_staging_name(name)) found.push_back(join_path(shown, name));
    if (!S_ISDIR(st.st_mode)) continue;
    // The name may have been swapped since the stat; O_NOFOLLOW and O_DIRECTORY make a link or a
    // file in its place fail here, and it is then skipped like a vanished one. The descriptor
    // stays open during the descent, one for each level.
    const UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return std::unexpected(cannot_read_standing(join_path(shown, name), errno));
    }
    TOLO_TRY(collect_staging(below.get(), join_path(shown, name), found));
  }
  return {};
}

// The paths the journal names, each once, admissible ones only.
std::vector<std::string> named_paths(const HarnessDescriptor& descriptor, const Journal& journal) {
  std::vector<std::string> paths;
  if (journal.prior_contents)
    for (const auto& [path, digest] : *journal.prior_contents) paths.push_back(path);
  if (journal.created_paths) paths.insert(paths.end(), journal.created_paths->begin(), journal.created_paths->end());
  std::erase_if(paths, [&](const std::string& path) { return !admissible(descriptor, path); });
  // std::unique drops only neighbouring duplicates, so the sort has to come first; a path may be
  // both in prior_contents and in created_paths.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// A failed call named, then what gets past it: the journal has not moved,
// so recovery run again takes it up where this run stopped.
template <class T>
ProtocolResult<T> run_again_when_failed(ProtocolResult<T> result, const PoolLocation& location) {
  if (!result) {
    result.error().add("the journal was left as it was");
    result.error().set_way_out(recover_again(lossy_utf8(location.target.canonical_path), ", and "));
  }
  return result;
}

ProtocolResult<LeftStanding> look(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                  const Journal& journal) {
  LeftStanding standing;
  // `known` stays false here, which left_standing_text answers with its own sentence instead of
  // reading the empty lists as nothing changed.
  if (!journal.prior_contents) return standing;
  standing.known = true;
  const std::string& root = location.target.canonical_path;
  const std::vector<std::string> exclusions = target_identity_exclusions(descriptor);
  std::vector<std::string> lost;
  for (const auto& [path, digest] : *journal.prior_contents) {
    if (!admissible(descriptor, path)) continue;
    // Absence is settled before the digest is taken, so only a path that stands is measured.
    if (!TOLO_TRY(stands(root, path))) {
      standing.absent.push_back(path);
    } else if (TOLO_TRY_PROTOCOL(digest_directory_tree(location.target, std::vector<std::string>{path}, exclusions)) ==
               digest) {
      standing.old_content.push_back(path);
      // Skips the push into `lost` below: a path with its old content needs no backup, while
      // absent and changed ones both do.
      continue;
    } else {
      standing.new_content.push_back(path);
    }
    lost.push_back(path);
  }
  // A path also in prior_contents was sorted into a list above and would otherwise be named twice.
  // Those added here never enter `lost`, since nothing stood there before that a slot could give
  // back.
  if (journal.created_paths)
    for (const auto& path : *journal.created_paths)
      if (admissible(descriptor, path) && !journal.prior_contents->contains(path) && TOLO_TRY(stands(root, path)))
        standing.new_content.push_back(path);
  std::sort(standing.new_content.begin(), standing.new_content.end());

  // Returning here keeps a pool that cannot be listed from failing an answer that needs no slot.
  if (lost.empty()) return standing;
  const std::vector<SlotRecord> slots = TOLO_TRY_PROTOCOL(list_completed_slots(descriptor, location.pool.path));
  for (const auto& path : lost) {
    const SlotRecord* holder = nullptr;
    for (const auto& slot : slots)
      if (TOLO_TRY(slot_holds(location, slot, path))) {
        // The first slot in the list's order that holds the path wins, and older copies are not
        // mentioned.
        holder = &slot;
        break;
      }
    if (!holder) {
      standing.unheld.push_back(path);
      continue;
    }
    // Paths are grouped by slot so that each slot is offered once. With slots S2 holding a and c,
    // and S1 holding a and b, losing a, b and c gives S2 with a and c, then S1 with b.
    auto held = std::find_if(standing.held_in.begin(), standing.held_in.end(),
                             [&](const LeftStanding::HeldIn& in) { return in.backup_ref == holder->backup_ref; });
    if (held == standing.held_in.end())
      held = standing.held_in.insert(standing.held_in.end(), LeftStanding::HeldIn{holder->backup_ref,
                                                                                  holder->operation_id,
                                                                                  holder->operation, {}});
    held->paths.push_back(path);
  }
  // Newest first, as the pool lists them.
  std::sort(standing.held_in.begin(), standing.held_in.end(),
            [](const LeftStanding::HeldIn& a, const LeftStanding::HeldIn& b) { return a.backup_ref > b.backup_ref; });
  return standing;
}

ProtocolResult<std::vector<SetAsideRecord>> keep(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                 const Journal& journal) {
  const std::string& root = location.target.canonical_path;
  std::vector<std::string> found;
  for (const auto& relative : named_paths(descriptor, journal)) {
    const std::string path = join_path(root, relative);
    const std::string parent = parent_path(path).value_or(root);
    // The staging file of a named path lies beside it, not beneath it, so it is looked for even
    // when the path itself is absent.
    const std::string staging = join_path(parent, staging_name(file_name(path).value_or("")));
    if (auto st = stat_link_free(staging); st && S_ISREG(st->st_mode))
      found.push_back(staging);
    else if (!st && st.error().value() != ENOENT && st.error().value() != ENOTDIR)
      return std::unexpected(cannot_read_standing(staging, st.error().value()));
    // Only a directory has anything beneath it to walk. A regular file fails with ENOTDIR, an
    // absent path with ENOENT and a link with ELOOP, and each just ends the work on this path.
    auto dir = open_link_free(path, O_RDONLY | O_DIRECTORY);
    if (!dir) {
      const int err = dir.error().value();
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) continue;
      return std::unexpected(cannot_read_standing(path, err));
    }
    TOLO_TRY(collect_staging(dir->get(), path, found));
  }
  // With both a and a/b named, the staging file of a/b is found beside it and again in the walk of
  // a; it must be moved only once.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<SetAsideRecord> kept;
  const std::string reason = fmt::format(
      "a staging file the interrupted {} left, which may hold the only copy of the user's bytes", journal.operation);
  // Moving starts after every path was searched, so a failed look leaves all staging files where
  // they were.
  for (const auto& staging : found)
    if (auto moved = TOLO_TRY_PROTOCOL(set_aside_record(location.pool.path, staging, reason)))
      kept.push_back(std::move(*moved));
  return kept;
}

}  // namespace

std::string conjoined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // For three parts, i = 1 adds a comma and i = 2, the last, adds the word; two parts get only
    // the word, and an empty list gives empty text.
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

ProtocolResult<LeftStanding> look_at_left_standing(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                                   const Journal& journal) {
  return run_again_when_failed(look(descriptor, location, journal), location);
}

ProtocolResult<std::vector<SetAsideRecord>> keep_staging_leftovers(const HarnessDescriptor& descriptor,
                                                                  const PoolLocation& location,
                                                                  const Journal& journal) {
  return run_again_when_failed(keep(descriptor, location, journal), location);
}

std::string left_standing_text(const LeftStanding& standing, std::string_view target_root) {
  if (!standing.known)
    return "; the journal does not say what the files held before it, so which hold their old content is not known";
  std::vector<std::string> parts;
  const auto one = [](const std::vector<std::string>& paths) { return paths.size() == 1; };
  // One path reads "a holds its old content", two read "a and b hold their old content".
  if (!standing.old_content.empty())
    parts.push_back(fmt::format("{} {} {} old content", paths_text(standing.old_content),
                                one(standing.old_content) ? "holds" : "hold",
                                one(standing.old_content) ? "its" : "their"));
  if (!standing.new_content.empty())
    parts.push_back(fmt::format("{} {} new content", paths_text(standing.new_content),
                                one(standing.new_content) ? "holds" : "hold"));
  if (!standing.absent.empty())
    parts.push_back(fmt::format("{} {} absent", paths_text(standing.absent), one(standing.absent) ? "is" : "are"));
  const std::string root = lossy_utf8(target_root);
  // Each slot gets its own restore command, because the lost paths may be spread over several
  // slots.
  for (const auto& held : standing.held_in)
    parts.push_back(fmt::format("{}, taken before operation {} ({}), holds {}: restore --backup {} --target {} gives "
                                "{} back as {} stood then",
                                held.backup_ref, held.operation_id, held.operation, paths_text(held.paths),
                                held.backup_ref, root, one(held.paths) ? "it" : "them",
                                one(held.paths) ? "it" : "they"));
  if (!standing.unheld.empty()) parts.push_back(fmt::format("no backup holds {}", paths_text(standing.unheld)));
  // Without parts the colon is left out too, so the sentence this text follows can end cleanly.
  if (parts.empty()) return "";
  std::string text = ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? "; " : "") + parts[i];
  return text;
}

}  // namespace tolo
