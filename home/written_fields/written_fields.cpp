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
  if (!document) return std::nullopt;
  auto record = written_fields_from_json(*document);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<void> check_written_fields_paths(const WrittenFields& record, const HarnessDescriptor& descriptor) {
  for (const auto& [path, keys] : record) {
    TOLO_TRY_VOID(check_durable_relative_path(path));
    if (!within_declared_namespaces(path, descriptor)) return fail(invalid_durable_path_error(path));
  }
  return {};
}

namespace {

constexpr std::string_view kKeysMember = "keys";
constexpr std::string_view kEarlierValuesMember = "earlier_values";
constexpr std::string_view kExistedBeforeMember = "existed_before";

json::Value encode_earlier_values(const std::map<std::string, std::string, std::less<>>& values) {
  json::Object object;
  for (const auto& [key, text] : values) object.push(key, text);
  return json::Value(std::move(object));
}

// Each value is the text of one JSON value: it is put back into the user's
// file as it stands, so nothing else may stand there.
json::Decoded<std::map<std::string, std::string, std::less<>>> decode_earlier_values(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string, std::less<>> values;
  for (const auto& member : value.as_object()) {
    auto text = json::decode_string(member.value);
    if (!text) return std::unexpected(std::move(text).error());
    if (!json::read(*text, {.max_bytes = kTargetFileMaxBytes, .max_depth = 128}))
      return std::unexpected(json::invalid_value(member.value, "the text of one JSON value"));
    values[member.key] = std::move(*text);
  }
  return values;
}

}  // namespace

json::Value owned_fields_to_json(const OwnedFields& owned) {
  if (owned.earlier_values.empty() && !owned.existed_before) return json::text_array(owned.keys);
  json::Object object;
  object.push(std::string(kKeysMember), json::text_array(owned.keys));
  if (!owned.earlier_values.empty())
    object.push(std::string(kEarlierValuesMember), encode_earlier_values(owned.earlier_values));
  if (owned.existed_before) object.push(std::string(kExistedBeforeMember), true);
  return json::Value(std::move(object));
}

json::Decoded<OwnedFields> owned_fields_from_json(const json::Value& value) {
  if (value.is_array()) {
    auto keys = json::decode_text_array(value);
    if (!keys) return std::unexpected(std::move(keys).error());
    return OwnedFields(std::move(*keys));
  }
  static constexpr json::Field kFields[] = {
      {kKeysMember, true}, {kEarlierValuesMember, false}, {kExistedBeforeMember, false}};
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a list of keys or an owned-fields entry"));
  OwnedFields owned;
  auto fault = json::decode_record(value, {"OwnedFields", kFields},
                                   [&](std::size_t field, const json::Value& v) -> std::optional<json::DecodeError> {
                                     switch (field) {
                                       case 0: return json::store(owned.keys, json::decode_text_array(v));
                                       case 1: return json::store(owned.earlier_values, decode_earlier_values(v));
                                       default: return json::store(owned.existed_before, json::decode_bool(v));
                                     }
                                   });
  if (fault) return std::unexpected(std::move(*fault));
  return owned;
}

json::Value written_fields_to_json(const WrittenFields& record) {
  json::Object object;
  for (const auto& [path, owned] : record) object.push(path, owned_fields_to_json(owned));
  return json::Value(std::move(object));
}

json::Decoded<WrittenFields> written_fields_from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  WrittenFields record;
  for (const auto& member : value.as_object()) {
    auto owned = owned_fields_from_json(member.value);
    if (!owned) return std::unexpected(std::move(owned).error());
    record[member.key] = std::move(*owned);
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
                                           std::string_view relative, OwnedFields owned) {
  TOLO_TRY_PROTOCOL(ensure_control_directory(descriptor, target_root));
  WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
  record[std::string(relative)] = std::move(owned);
  TOLO_TRY_PROTOCOL(store_record(descriptor, target_root, record));
  return {};
}

ProtocolResult<void> forget_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative) {
  auto record = read_written_fields(descriptor, target_root);
  if (!record) return {};
  auto it = record->find(relative);
  if (it == record->end()) return {};
  record->erase(it);
  if (!record->empty()) {
    TOLO_TRY_PROTOCOL(store_record(descriptor, target_root, *record));
    return {};
  }
  const std::string control = control_directory_path(descriptor, target_root);
  if (!check_path_without_symlinks(target_root, control)) return {};
  const std::string path = written_fields_path(descriptor, target_root);
  if (auto removed = remove_link_free_file(path); !removed && removed.error().value() != ENOENT) {
    if (removed.error().value() == ELOOP) return std::unexpected(to_protocol_error(storage_link_error(path)));
    return std::unexpected(to_protocol_error(ProviderError{
        ErrorCode::state_unavailable, fmt::format("cannot remove {}", path), errno_text(removed.error().value())}));
  }
  return {};
}

}  // namespace tolo
