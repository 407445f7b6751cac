#include "home/written_fields/written_fields.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/target_files.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

std::string written_fields_relative_path(const HarnessDescriptor& descriptor) {
  return join_path(descriptor.control_directory, kWrittenFieldsName);
}

std::string control_directory_path(const HarnessDescriptor& descriptor, std::string_view target_root) {
  return join_path(target_root, descriptor.control_directory);
}

std::string written_fields_path(const HarnessDescriptor& descriptor, std::string_view target_root) {
  return join_path(target_root, written_fields_relative_path(descriptor));
}

std::optional<WrittenFields> parse_written_fields(std::string_view text) {
  const json::ReadOptions options{.max_bytes = kTargetFileMaxBytes, .max_depth = 128,
                                  .duplicates = json::Duplicates::KeepLast};
  auto document = json::read(text, options);
  if (!document || !document->is_object()) return std::nullopt;
  WrittenFields record;
  for (const auto& member : document->as_object()) {
    if (!member.value.is_array()) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& key : member.value.as_array()) {
      if (!key.is_string()) return std::nullopt;
      keys.push_back(key.as_string());
    }
    record[member.key] = std::move(keys);
  }
  return record;
}

Result<void> check_written_fields_paths(const WrittenFields& record, const HarnessDescriptor& descriptor) {
  for (const auto& [path, keys] : record) {
    TOLO_TRY_VOID(check_durable_relative_path(path));
    if (!within_declared_namespaces(path, descriptor)) return fail(invalid_durable_path_error(path));
  }
  return {};
}

json::Value written_fields_to_json(const WrittenFields& record) {
  json::Object object;
  for (const auto& [path, keys] : record) object.push(path, json::text_array(keys));
  return json::Value(std::move(object));
}

json::Decoded<WrittenFields> written_fields_from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  WrittenFields record;
  for (const auto& member : value.as_object()) {
    auto keys = json::decode_text_array(member.value);
    if (!keys) return std::unexpected(std::move(keys).error());
    record[member.key] = std::move(*keys);
  }
  return record;
}

std::string encode_written_fields(const WrittenFields& record) {
  return json::to_compact(written_fields_to_json(record));
}

ProtocolResult<WrittenFields> read_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root) {
  const std::string path = written_fields_path(descriptor, target_root);
  auto bytes = read_link_free_file(path, kTargetFileMaxBytes);
  if (!bytes) {
    if (bytes.error().absent() || bytes.error().err == ENOTDIR) return WrittenFields{};
    if (bytes.error().err == ELOOP) return std::unexpected(to_protocol_error(storage_link_error(path)));
    return std::unexpected(to_protocol_error(cannot_read_error(path, bytes.error().err)));
  }
  auto record = parse_written_fields(*bytes);
  if (!record) return std::unexpected(to_protocol_error(ProviderError{
                   ErrorCode::state_unavailable, fmt::format("cannot parse {}", path), std::nullopt}));
  TOLO_TRY_PROTOCOL(check_written_fields_paths(*record, descriptor));
  return std::move(*record);
}

namespace {

// The control directory, made when absent. The control directory also holds
// the backups of the target's configuration, so it is created owner-only as
// everywhere else it is made.
Result<void> ensure_control_directory(const HarnessDescriptor& descriptor, std::string_view target_root) {
  const std::string control = control_directory_path(descriptor, target_root);
  TOLO_TRY_VOID(check_path_without_symlinks(target_root, control));
  if (::mkdir(control.c_str(), 0700) != 0 && errno != EEXIST) return fail(cannot_create_error(control, errno));
  return {};
}

Result<void> store_record(const HarnessDescriptor& descriptor, std::string_view target_root,
                          const WrittenFields& record) {
  TOLO_TRY_VOID(check_path_without_symlinks(target_root, control_directory_path(descriptor, target_root)));
  return replace_storage_file_atomically(written_fields_path(descriptor, target_root), encode_written_fields(record));
}

}  // namespace

ProtocolResult<void> record_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, std::vector<std::string> keys) {
  TOLO_TRY_PROTOCOL(ensure_control_directory(descriptor, target_root));
  WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
  record[std::string(relative)] = std::move(keys);
  TOLO_TRY_PROTOCOL(store_record(descriptor, target_root, record));
  return {};
}

void forget_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                           std::string_view relative) {
  auto record = read_written_fields(descriptor, target_root);
  if (!record) return;
  auto it = record->find(relative);
  if (it == record->end()) return;
  record->erase(it);
  if (!record->empty()) {
    (void)store_record(descriptor, target_root, *record);
    return;
  }
  const std::string control = control_directory_path(descriptor, target_root);
  if (!check_path_without_symlinks(target_root, control)) return;
  (void)remove_link_free_file(written_fields_path(descriptor, target_root));
}

}  // namespace tolo
