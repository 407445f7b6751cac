#include "home/written_fields/declared_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "home/instruction_region/instruction_surface.hpp"
#include "home/instruction_region/region_text.hpp"
#include "home/config_edit/path_extension.hpp"
#include "home/written_fields/path_removal.hpp"
#include "home/written_fields/target_files.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/config_text/json_root_editor.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"
#include "home/written_fields/declared_files.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/held_directories.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

// Gives the file at `full` (reached without following a link at its name)
// the permission bits `mode`, flushed; a file of the user's the provider
// hands back.
ProtocolResult<void> give_back_mode(const std::string& full, std::uint32_t mode) {
  UniqueFd fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  int err = fd ? set_mode(fd.get(), static_cast<mode_t>(mode & 07777)) : errno;
  if (err == 0) err = fsync_retrying(fd.get());
  if (err != 0) {
    return std::unexpected(to_protocol_error(ProviderError{
        ErrorCode::state_unavailable, fmt::format("cannot set the mode of {}: {}", full, errno_text(err)),
        errno_text(err)}));
  }
  return {};
}

constexpr json::ReadOptions kTargetJson{.max_bytes = kTargetFileMaxBytes, .max_depth = 128,
                                        .duplicates = json::Duplicates::KeepLast};

std::optional<json::Value> parse_json(std::string_view text) {
  auto value = json::read(text, kTargetJson);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<json::Value> parse_json_object(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Why a file of the user's does not read, and what to do, after the text
// the refusal keeps: nested deeper than the read goes (valid JSON all the
// same), or where its syntax stops being JSON, so that the user can mend
// it. Nothing for a file that reads.
std::string unreadable_cause(std::string_view text, std::string_view consequence) {
  auto value = json::read(text, kTargetJson);
  if (value) return {};
  if (value.error().bound != json::Bound::depth)
    return fmt::format("; it stops parsing: {}, so {} until the file is mended", value.error().display(),
                       consequence);
  return fmt::format("; it nests arrays and objects more than {} deep, deeper than this provider reads in a file it "
                     "shares, so {} until the file is back within that limit",
                     kTargetJson.max_depth, consequence);
}

std::vector<std::string> member_names(const json::Object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.push_back(member.key);
  return keys;
}

bool owns(const OwnedFields& owned, std::string_view key) {
  return std::find(owned.keys.begin(), owned.keys.end(), key) != owned.keys.end();
}

// The existing file under the target, read as outside input.
ProtocolResult<std::optional<std::string>> read_existing(std::string_view root, std::string_view relative,
                                                         std::string_view full) {
  auto bytes = read_target_file(root, relative);
  if (!bytes) return std::unexpected(to_protocol_error(cannot_read_file_error(full, bytes.error())));
  return std::move(*bytes);
}

// The parent of `full` checked for links below the root and created.
ProtocolResult<void> prepare_parent(std::string_view root, std::string_view full) {
  const std::optional<std::string> parent = parent_path(full);
  if (!parent) return {};
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, *parent));
  if (auto made = create_directory_all(*parent); !made)
    return std::unexpected(to_protocol_error(cannot_create_error(*parent, made.error().value())));
  return {};
}

// The parent of a declared path, relative to the root ("" for a name at
// the top).
std::string relative_parent(std::string_view relative) { return parent_path(relative).value_or(std::string()); }

std::optional<mode_t> declared_mode(const DeclaredWrite& how) {
  if (!how.mode) return std::nullopt;
  return static_cast<mode_t>(*how.mode);
}

// `to_write` put at `full` (`relative` beneath `root`): into its parent
// held open when the writer holds the target's directories and they reach
// it, else through the parent checked and made by path, which names any
// link or file in the way.
ProtocolResult<void> put_declared_bytes(std::string_view root, std::string_view relative, const std::string& full,
                                        std::string_view to_write, const DeclaredWrite& how) {
  if (how.directories) {
    if (auto dir = how.directories->open(relative_parent(relative))) {
      TOLO_TRY_PROTOCOL(replace_file_in_directory(*dir, full, to_write, declared_mode(how)));
      return {};
    }
  }
  TOLO_TRY_VOID(prepare_parent(root, full));
  TOLO_TRY_PROTOCOL(replace_file_atomically(full, to_write));
  if (how.mode) TOLO_TRY_PROTOCOL(set_file_mode(root, full, *how.mode));
  return {};
}

// The instruction file is read only when no link stands at it or above it:
// its text is about to be carried into a file this provider writes.
ProtocolResult<std::string> read_instruction_file(std::string_view root, std::string_view full) {
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, full));
  return read_instruction_surface(full);
}

// Hands one owned member back to the user: the value the user had before
// goes back in its place, and a member the provider added goes.
void give_back_member(config_text::JsonRootEditor& object, const OwnedFields& owned, std::string_view key) {
  if (auto earlier = owned.earlier_values.find(key); earlier != owned.earlier_values.end())
    object.put(key, earlier->second);
  else
    object.remove(key);
}

// Every owned member handed back; none when the object is then empty and
// the file was not the user's before, so that it goes.
std::optional<std::string> give_back_members(config_text::JsonRootEditor object, const OwnedFields& owned) {
  for (const auto& key : owned.keys) give_back_member(object, owned, key);
  if (object.empty() && !owned.existed_before) return std::nullopt;
  return object.text();
}

// A declared object merged into the object a file holds, every byte the
// merge does not touch kept as it was, and what the provider owns then.
// `before` is what it owned in the file already: members it no longer
// declares go back to the user, and a member it keeps declaring keeps the
// user's value it took over first. A member of the user's that it takes over
// now has its value kept for the withdrawal.
struct Merged {
  std::string text;
  OwnedFields owned;
};

Merged merge_declared_object(config_text::JsonRootEditor current, const json::Object& declared,
                             const OwnedFields* before) {
  Merged out;
  out.owned.keys = member_names(declared);
  out.owned.existed_before = before ? before->existed_before : true;
  if (before) out.owned.users_mode = before->users_mode;
  if (before)
    for (const auto& key : before->keys)
      if (!declared.contains(key)) give_back_member(current, *before, key);
  for (const auto& member : declared) {
    if (before && owns(*before, member.key)) {
      if (auto kept = before->earlier_values.find(member.key); kept != before->earlier_values.end())
        out.owned.earlier_values.emplace(kept->first, kept->second);
    } else if (auto users = current.value_text(member.key)) {
      out.owned.earlier_values.emplace(member.key, std::string(*users));
    }
    current.put(member.key, json::to_compact(member.value));
  }
  out.text = current.text();
  return out;
}

// What to record for a JSON file written with field ownership: the entry, or
// none when the provider owns the file whole.
struct JsonWrite {
  std::string content;
  std::optional<OwnedFields> owned;
  // The mode of the user's file written into: the written file keeps no
  // permission it did not have, so that a remove gives it back as it was.
  std::optional<std::uint32_t> users_mode;
};

// A JSON file by extension, written with field ownership over whatever is
// at the path now. An object over an object is merged member by member. A
// file that is not JSON is refused. Otherwise the declared content is written
// whole; over a file of the user's the entry still says the file was there,
// so that withdrawing it never removes it.
ProtocolResult<JsonWrite> write_json_with_ownership(const HarnessDescriptor& descriptor, std::string_view root,
                                                    std::string_view relative, std::string_view full,
                                                    std::string_view content) {
  std::optional<json::Value> declared = parse_json_object(content);
  struct stat st {};
  if (stat_held_path(full, st, true) != 0) {
    if (!declared) return JsonWrite{std::string(content), std::nullopt};
    return JsonWrite{std::string(content), OwnedFields(member_names(declared->as_object()))};
  }

  std::optional<std::string> existing = TOLO_TRY(read_existing(root, relative, full));
  if (existing && !parse_json(*existing))
    return refuse(ReasonCode::provider_unavailable,
                  "{} does not parse as JSON; refused rather than overwriting it whole{}", full,
                  unreadable_cause(*existing, "its members cannot be merged"));
  const WrittenFields record = TOLO_TRY(read_written_fields(descriptor, root));
  const auto entry = record.find(relative);
  const OwnedFields* before = entry == record.end() ? nullptr : &entry->second;

  std::optional<config_text::JsonRootEditor> current;
  if (existing) current = config_text::JsonRootEditor::reversible(*existing, kTargetJson);
  if (current && declared) {
    Merged merged = merge_declared_object(std::move(*current), declared->as_object(), before);
    // Members only move between the two objects at the top level, so the
    // depth stays within the reading bound; the size can outgrow it, and a
    // file that cannot be read again cannot be taken back.
    if (merged.text.size() > kTargetJson.max_bytes)
      return refuse(ReasonCode::stale,
                    "{} would be {} bytes after merging the declared members, more than the {} bytes, and a file "
                    "beyond that limit could not be read again to take them back",
                    full, merged.text.size(), kTargetJson.max_bytes);
    const std::optional<std::uint32_t> users_mode =
        merged.owned.existed_before ? std::optional<std::uint32_t>(st.st_mode & 07777) : std::nullopt;
    return JsonWrite{std::move(merged.text), std::move(merged.owned), users_mode};
  }

  const bool existed_before = !existing ? false : before ? before->existed_before : true;
  OwnedFields owned(declared ? member_names(declared->as_object()) : std::vector<std::string>{});
  owned.existed_before = existed_before;
  if (before) owned.users_mode = before->users_mode;
  if (!declared && !existed_before) return JsonWrite{std::string(content), std::nullopt};
  const std::optional<std::uint32_t> users_mode =
      existed_before ? std::optional<std::uint32_t>(st.st_mode & 07777) : std::nullopt;
  return JsonWrite{std::string(content), std::move(owned), users_mode};
}

}  // namespace

std::optional<std::vector<std::string>> declared_member_names(std::string_view content) {
  std::optional<json::Value> declared = parse_json_object(content);
  if (!declared) return std::nullopt;
  return member_names(declared->as_object());
}

std::optional<std::optional<std::string>> withdrawn_owned_members(std::string_view text, const OwnedFields& owned) {
  std::optional<config_text::JsonRootEditor> object = config_text::JsonRootEditor::reversible(text, kTargetJson);
  if (!object) return std::nullopt;
  return give_back_members(std::move(*object), owned);
}

bool merges_declared_members(std::string_view relative, std::string_view existing, std::string_view content) {
  return records_keys_for(relative) && config_text::JsonRootEditor::reversible(existing, kTargetJson) &&
         parse_json_object(content);
}

ProtocolResult<void> write_declared_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                         std::string_view relative, std::string_view content,
                                         bool field_ownership) {
  return write_declared_file(descriptor, target_root, relative, content, field_ownership, DeclaredWrite{});
}

ProtocolResult<void> write_declared_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                         std::string_view relative, std::string_view content,
                                         bool field_ownership, const DeclaredWrite& how) {
  const std::string full = TOLO_TRY_PROTOCOL(confined_target_path(target_root, relative));
  // The declared bytes, or what a merge made of them.
  std::string_view to_write = content;
  std::string merged;
  // With field ownership: the entry to record, or none to forget the path.
  std::optional<std::optional<OwnedFields>> owned;
  DeclaredWrite put = how;

  if (field_ownership && records_keys_for(relative)) {
    JsonWrite write = TOLO_TRY(write_json_with_ownership(descriptor, target_root, relative, full, content));
    merged = std::move(write.content);
    to_write = merged;
    owned = std::move(write.owned);
    if (write.users_mode && put.mode) {
      put.mode = *put.mode & *write.users_mode;
      // The first mode of the user's that the write narrows is kept, to be
      // given back when the provider's members go.
      if (*put.mode != *write.users_mode && *owned && !(*owned)->users_mode) (*owned)->users_mode = write.users_mode;
    }
  } else if (field_ownership) {
    // Written whole, whatever its content: no member of it is recorded, and
    // an entry an earlier build made for it goes.
    owned.emplace();
  }

  // A setup's instruction file takes the region the file holds now. Without
  // field ownership the bytes are a copy being put back (a restore), which
  // holds the region it had, or none, as it stands.
  if (field_ownership && relative == descriptor.instruction_file) {
    const std::string current = TOLO_TRY(read_instruction_file(target_root, full));
    if (!is_valid_utf8(content))
      return refuse(ReasonCode::provider_unavailable, "instruction surface {} is not UTF-8: {}", full,
                    fmt::format("invalid UTF-8 sequence at byte {}", first_invalid_utf8(content)));
    if (!instruction_markers_well_formed(content))
      return refuse(ReasonCode::provider_unavailable, "instruction surface {} has ambiguous markers", full);
    merged = merge_instruction_region(current, content);
    to_write = merged;
  }

  if (owned && *owned) {
    TOLO_TRY_VOID(record_written_fields(descriptor, target_root, relative, std::move(**owned)));
  } else if (owned && how.maybe_recorded) {
    TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
  }

  TOLO_TRY_VOID(put_declared_bytes(target_root, relative, full, to_write, put));
  if (how.merged && to_write.data() != content.data())
    *how.merged = FileContent{sha256_prefixed_hex(to_write), to_write.size()};
  return {};
}

ProtocolResult<std::optional<HeldWrite>> held_bytes_write(const HarnessDescriptor& descriptor,
                                                          std::string_view target_root, std::string_view relative,
                                                          const DeclaredWrite& how) {
  std::string full = TOLO_TRY_PROTOCOL(confined_target_path(target_root, relative));
  // What write_declared_file does beyond the bytes, with field ownership.
  if (!how.directories || records_keys_for(relative) || relative == descriptor.instruction_file ||
      how.maybe_recorded)
    return std::nullopt;
  std::string parent = relative_parent(relative);
  auto dir = how.directories->open(parent);
  if (!dir) return std::nullopt;
  return HeldWrite{std::move(full), std::move(parent), *dir, declared_mode(how)};
}

ProtocolResult<void> withdraw_written_path(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, bool field_ownership) {
  const std::string full = TOLO_TRY_PROTOCOL(confined_target_path(target_root, relative));

  if (field_ownership && records_keys_for(relative)) {
    const WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
    const auto entry = record.find(relative);
    std::optional<std::string> existing;
    if (entry != record.end()) existing = TOLO_TRY(read_existing(target_root, relative, full));
    if (entry == record.end() || !existing) {
      // Not field-owned, or already gone: the path is handled whole below.
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
    } else {
      const OwnedFields& owned = entry->second;
      std::optional<config_text::JsonRootEditor> object =
          config_text::JsonRootEditor::reversible(*existing, kTargetJson);
      if (!object && !owned.keys.empty())
        return refuse(ReasonCode::provider_unavailable,
                      "{} does not parse as a JSON object; refused rather than removing it whole{}", full,
                      unreadable_cause(*existing, "the members it owns there cannot be withdrawn"));
      if (!object) {
        // No member of it is owned: a file of the user's stays as it is,
        // one the provider wrote whole goes.
        TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
        if (owned.existed_before) return {};
        return remove_tree_protected(descriptor, full, target_root);
      }
      const std::optional<std::string> given_back = give_back_members(std::move(*object), owned);
      if (!given_back) {
        TOLO_TRY_VOID(remove_path(full, target_root));
      } else {
        if (const std::string& text = *given_back; text != *existing) {
          TOLO_TRY_VOID(prepare_parent(target_root, full));
          TOLO_TRY_PROTOCOL(replace_file_atomically(full, text));
        }
        // The user's file goes back with the mode it had.
        if (owned.users_mode) TOLO_TRY_VOID(give_back_mode(full, *owned.users_mode));
      }
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
      return {};
    }
  } else if (field_ownership) {
    TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
  }

  // A remove takes the setup's text out of the instruction file and leaves
  // the consumer's region, which only a detach takes out. Without field
  // ownership the file goes whole, as any other, for a copy to take its place.
  if (field_ownership && relative == descriptor.instruction_file) {
    const std::string current = TOLO_TRY(read_instruction_file(target_root, full));
    std::optional<std::string> managed = managed_instruction_bytes(current);
    if (!managed) return remove_tree_protected(descriptor, full, target_root);
    TOLO_TRY_VOID(prepare_parent(target_root, full));
    TOLO_TRY_PROTOCOL(replace_file_atomically(full, *managed));
    return {};
  }
  return remove_tree_protected(descriptor, full, target_root);
}

}  // namespace tolo
