#include "home/written_fields/declared_file.hpp"

#include <sys/stat.h>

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
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

namespace {

std::optional<json::Value> parse_json(std::string_view text) {
  const json::ReadOptions options{.max_bytes = kTargetFileMaxBytes, .max_depth = 128,
                                  .duplicates = json::Duplicates::KeepLast};
  auto value = json::read(text, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<json::Value> parse_json_object(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// The byte offset of the first sequence that is not UTF-8, for the message.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = utf8_sequence_length(text.substr(pos));
    if (n == 0) return pos;
    pos += n;
  }
  return pos;
}

// The existing file under the target, read as outside input.
ProtocolResult<std::optional<std::string>> read_existing(std::string_view root, std::string_view relative,
                                                         std::string_view full) {
  auto bytes = read_target_file(root, relative);
  if (!bytes) return std::unexpected(to_protocol_error(cannot_read_error(full, bytes.error())));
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

// The instruction file is read only when no link stands at it or above it:
// its text is about to be carried into a file this provider writes.
ProtocolResult<std::string> read_instruction_file(std::string_view root, std::string_view full) {
  TOLO_TRY_PROTOCOL(check_path_without_symlinks(root, full));
  return read_instruction_surface(full);
}

// Takes `key` out of the object's members the way the record's owner
// always has: the last member moves into the removed member's place.
void swap_remove_member(json::Object& object, std::string_view key) {
  auto& members = object.members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key != key) continue;
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

}  // namespace

ProtocolResult<void> write_declared_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                         std::string_view relative, std::string_view content,
                                         bool field_ownership) {
  const std::string full = TOLO_TRY_PROTOCOL(confined_target_path(target_root, relative));
  std::string to_write(content);

  struct stat st {};
  if (field_ownership && has_json_extension(relative) && ::stat(full.c_str(), &st) == 0) {
    std::optional<std::string> existing = TOLO_TRY(read_existing(target_root, relative, full));
    std::optional<json::Value> current = existing ? parse_json(*existing) : std::nullopt;
    std::optional<json::Value> declared = parse_json_object(content);
    if (existing && !current)
      return refuse(ReasonCode::provider_unavailable,
                    "{} does not parse as JSON; refused rather than overwriting it whole", full);
    if (current && current->is_object() && declared) {
      json::Object merged = std::move(current->as_object());
      for (const auto& member : declared->as_object()) merged.set(member.key, member.value);
      to_write = json::to_compact(json::Value(std::move(merged)));
    }
  }

  if (relative == descriptor.instruction_file) {
    const std::string current = TOLO_TRY(read_instruction_file(target_root, full));
    if (!is_valid_utf8(content))
      return refuse(ReasonCode::provider_unavailable, "instruction surface {} is not UTF-8: {}", full,
                    fmt::format("invalid UTF-8 sequence at byte {}", first_invalid_utf8(content)));
    if (!instruction_markers_well_formed(content))
      return refuse(ReasonCode::provider_unavailable, "instruction surface {} has ambiguous markers", full);
    to_write = merge_instruction_region(current, content);
  }

  if (field_ownership) {
    if (auto declared = parse_json_object(content)) {
      std::vector<std::string> keys;
      for (const auto& member : declared->as_object()) keys.push_back(member.key);
      TOLO_TRY_VOID(record_written_fields(descriptor, target_root, relative, std::move(keys)));
    }
  }

  TOLO_TRY_VOID(prepare_parent(target_root, full));
  TOLO_TRY_PROTOCOL(replace_file_atomically(full, to_write));
  return {};
}

ProtocolResult<void> withdraw_written_path(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, bool field_ownership) {
  const std::string full = TOLO_TRY_PROTOCOL(confined_target_path(target_root, relative));

  if (field_ownership && has_json_extension(relative)) {
    const WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
    auto owned = record.find(relative);
    std::optional<std::string> existing;
    if (owned != record.end() && owned->second.empty()) {
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
      return remove_tree_protected(descriptor, full, target_root);
    }
    if (owned != record.end()) existing = TOLO_TRY(read_existing(target_root, relative, full));
    if (owned == record.end() || !existing) {
      // Not field-owned, or already gone: the path is handled whole below.
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
    } else {
      std::optional<json::Value> current = parse_json_object(*existing);
      if (!current)
        return refuse(ReasonCode::provider_unavailable,
                      "{} does not parse as a JSON object; refused rather than removing it whole", full);
      json::Object& object = current->as_object();
      for (const auto& key : owned->second) swap_remove_member(object, key);
      if (object.empty()) {
        TOLO_TRY_VOID(remove_path(full, target_root));
      } else {
        TOLO_TRY_VOID(prepare_parent(target_root, full));
        TOLO_TRY_PROTOCOL(replace_file_atomically(full, json::to_compact(*current)));
      }
      TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
      return {};
    }
  } else if (field_ownership) {
    TOLO_TRY_VOID(forget_written_fields(descriptor, target_root, relative));
  }

  if (relative == descriptor.instruction_file) {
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
