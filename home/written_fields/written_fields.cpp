#include "home/written_fields/written_fields.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "home/config_edit/path_extension.hpp"
#include "home/provider_state/durable_path.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/written_fields/target_files.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record_table.hpp"
#include "platform/json/writer.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/directories.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/link_check.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

bool records_keys_for(std::string_view relative) { return has_json_extension(relative); }

OwnedFields unproven_fields() {
  OwnedFields owned;
  owned.existed_before = true;
  owned.unproven = true;
  return owned;
}

bool only_forward_withdraws_keys(std::string_view relative) {
  return !records_keys_for(relative) && contribution_parser_for_path(relative).has_value();
}

std::string written_fields_relative_path(const HarnessDescriptor& descriptor) {
  return join_path(descriptor.control_directory, kWrittenFieldsName);
}

std::string kept_fields_relative_path(const HarnessDescriptor& descriptor) {
  return join_path(descriptor.control_directory, kKeptFieldsName);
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

// An earlier value is the text of one JSON value: it is put back into the
// user's file as it stands, so nothing else may stand there.
struct JsonText {
  static json::Value encode(const std::string& text) { return json::Value(text); }
  static json::Decoded<std::string> decode(const json::Value& value) {
    auto text = json::decode_string(value);
    if (text && !json::read(*text, {.max_bytes = kTargetFileMaxBytes, .max_depth = 128}))
      return std::unexpected(json::invalid_value(value, "the text of one JSON value"));
    return text;
  }
};

// An entry as one earlier build wrote it whole; what it keeps beyond its
// keys is left out when empty or false.
using O = OwnedFields;
constexpr json::RecordMember<O> kEntryMembers[] = {
    json::member<&O::keys>("keys", json::required),
    json::member<&O::earlier_values, json::MapOf<JsonText, decltype(O::earlier_values)>>("earlier_values",
                                                                                          json::omit_when_absent),
    json::member<&O::existed_before>("existed_before", json::omit_when_absent),
};
constexpr json::RecordTable kEntry{kEntryMembers, json::Lenient{"OwnedFields"}};

// What an entry keeps beyond its keys, stored beside the record; the mark of
// an entry nothing proves came after the object form, and is kept only here.
constexpr json::RecordMember<O> kKeptMembers[] = {
    kEntryMembers[1], kEntryMembers[2], json::member<&O::users_mode>("users_mode", json::omit_when_absent),
    json::member<&O::unproven>("unproven", json::omit_when_absent)};
constexpr json::RecordTable kKept{kKeptMembers, json::Lenient{"KeptFields"}};

// The record: path to its entry, written as its keys alone and read in
// either form.
struct EntryKeys {
  static json::Value encode(const OwnedFields& owned) { return json::text_array(owned.keys); }
  static json::Decoded<OwnedFields> decode(const json::Value& value) { return owned_fields_from_json(value); }
};
using RecordMap = json::MapOf<EntryKeys, WrittenFields>;

}  // namespace

json::Decoded<OwnedFields> owned_fields_from_json(const json::Value& value) {
  if (value.is_array()) {
    auto keys = json::decode_text_array(value);
    if (!keys) return std::unexpected(std::move(keys).error());
    return OwnedFields(std::move(*keys));
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a list of keys or an owned-fields entry"));
  return json::decode_record(kEntry, value);
}

json::Value written_fields_to_json(const WrittenFields& record) { return RecordMap::encode(record); }

json::Decoded<WrittenFields> written_fields_from_json(const json::Value& value) { return RecordMap::decode(value); }

std::optional<json::Value> kept_fields_to_json(const WrittenFields& record) {
  json::Object kept;
  for (const auto& [path, owned] : record)
    if (owned.keeps_more()) kept.push(path, json::encode_record(kKept, owned));
  if (kept.empty()) return std::nullopt;
  return json::Value(std::move(kept));
}

std::optional<json::DecodeError> attach_kept_fields(WrittenFields& record, const json::Value& kept) {
  if (!kept.is_object()) return json::invalid_type(kept, "a map");
  for (const auto& member : kept.as_object()) {
    auto more = json::decode_record(kKept, member.value);
    if (!more) return std::move(more).error();
    auto entry = record.find(member.key);
    if (entry == record.end() || entry->second.keeps_more()) continue;
    entry->second.earlier_values = std::move(more->earlier_values);
    entry->second.existed_before = more->existed_before;
    entry->second.users_mode = more->users_mode;
    entry->second.unproven = more->unproven;
  }
  return std::nullopt;
}

void put_kept_fields(json::Value& object, std::string_view name, const std::optional<WrittenFields>& record) {
  if (!record || !object.is_object()) return;
  if (auto kept = kept_fields_to_json(*record)) object.as_object().push(std::string(name), std::move(*kept));
}

std::optional<json::DecodeError> take_kept_fields(const json::Value& object, std::string_view name,
                                                  std::optional<WrittenFields>& record) {
  const json::Value* kept = object.find(name);
  if (!kept || kept->is_null() || !record) return std::nullopt;
  return attach_kept_fields(*record, *kept);
}

std::string encode_written_fields(const WrittenFields& record) {
  return json::to_compact(written_fields_to_json(record));
}

namespace {

// The kept entries' file: the digest of the record's bytes they were
// written with, and the entries.
struct KeptFile {
  std::string record;
  json::Value kept;
};
constexpr json::RecordMember<KeptFile> kKeptFileMembers[] = {
    json::member<&KeptFile::record>("record", json::required),
    json::member<&KeptFile::kept>("kept", json::required),
};
constexpr json::RecordTable kKeptFile{kKeptFileMembers, json::Lenient{.name = "KeptFile", .forms = json::Forms::object}};

std::string encode_kept_file(std::string_view record_text, const json::Value& kept) {
  return json::to_compact(json::encode_record(kKeptFile, KeptFile{sha256_prefixed_hex(record_text), kept}));
}

// The kept entries' text as such; none when it does not read as one.
std::optional<KeptFile> parse_kept_file(std::string_view bytes) {
  auto document = json::read(bytes, {.max_bytes = kTargetFileMaxBytes, .max_depth = 128});
  if (!document) return std::nullopt;
  auto file = json::decode_record(kKeptFile, *document);
  if (!file) return std::nullopt;
  return std::optional<KeptFile>(std::move(*file));
}

// The kept entries' file as it stands; none when it is absent or does not
// read as one.
Result<std::optional<KeptFile>> read_kept_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                               bool& unreadable) {
  const std::string path = join_path(target_root, kept_fields_relative_path(descriptor));
  auto bytes = read_link_free_file(path, kTargetFileMaxBytes);
  if (!bytes) {
    if (bytes.error().err == ELOOP) return fail(storage_link_error(path));
    if (bytes.error().absent() || bytes.error().err == ENOTDIR) return std::optional<KeptFile>();
    unreadable = true;
    return fail(cannot_read_file_error(path, bytes.error()));
  }
  return parse_kept_file(*bytes);
}

// Adds what the kept entries' file keeps to `record`, read from
// `record_text`, when the file was written with exactly that record.
// Anything else (no file, one that does not parse, one made for another
// record) adds nothing. A link in its place is refused, and so is a file the
// disk fails to give back (`unreadable`): read as nothing, the values it
// keeps would be dropped by the next write of the record.
Result<void> attach_kept_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                              std::string_view record_text, WrittenFields& record, bool& unreadable) {
  const std::optional<KeptFile> file = TOLO_TRY(read_kept_file(descriptor, target_root, unreadable));
  if (!file || file->record != sha256_prefixed_hex(record_text)) return {};
  WrittenFields attached = record;
  if (attach_kept_fields(attached, file->kept)) return {};
  record = std::move(attached);
  return {};
}

}  // namespace

namespace {

// The record; `unreadable` tells a record the disk failed to give back from
// one that is refused for what it holds or where it lies.
ProtocolResult<WrittenFields> read_record(const HarnessDescriptor& descriptor, std::string_view target_root,
                                          bool& unreadable) {
  const std::string path = written_fields_path(descriptor, target_root);
  auto bytes = read_link_free_file(path, kTargetFileMaxBytes);
  if (!bytes) {
    if (bytes.error().absent() || bytes.error().err == ENOTDIR) return WrittenFields{};
    if (bytes.error().err == ELOOP) return std::unexpected(to_protocol_error(storage_link_error(path)));
    unreadable = true;
    return std::unexpected(to_protocol_error(cannot_read_file_error(path, bytes.error())));
  }
  auto record = parse_written_fields(*bytes);
  if (!record) return std::unexpected(to_protocol_error(ProviderError{
                   ErrorCode::state_unavailable, fmt::format("cannot parse {}", path), std::nullopt}));
  TOLO_TRY_PROTOCOL(check_written_fields_paths(*record, descriptor));
  TOLO_TRY_PROTOCOL(attach_kept_file(descriptor, target_root, *bytes, *record, unreadable));
  return std::move(*record);
}

}  // namespace

std::optional<WrittenFields> written_fields_with_kept(std::string_view record_text,
                                                      std::optional<std::string_view> kept_text) {
  std::optional<WrittenFields> record = parse_written_fields(record_text);
  if (!record || !kept_text) return record;
  const std::optional<KeptFile> file = parse_kept_file(*kept_text);
  if (!file || file->record != sha256_prefixed_hex(record_text)) return record;
  WrittenFields attached = *record;
  if (!attach_kept_fields(attached, file->kept)) record = std::move(attached);
  return record;
}

ProtocolResult<WrittenFields> read_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root) {
  bool unreadable = false;
  return read_record(descriptor, target_root, unreadable);
}

namespace {

// The control directory, made when absent. The control directory also holds
// the backups of the target's configuration, so it is created owner-only as
// everywhere else it is made.
Result<void> ensure_control_directory(const HarnessDescriptor& descriptor, std::string_view target_root) {
  const std::string control = control_directory_path(descriptor, target_root);
  TOLO_TRY_VOID(check_path_without_symlinks(target_root, control));
  if (auto made = create_directories_link_free(control, 0700); !made)
    return fail(cannot_create_error(control, made.error().value()));
  return {};
}

// A missing file counts as removed.
Result<void> remove_storage_file(const std::string& path) {
  if (auto removed = remove_link_free_file(path); !removed && removed.error().value() != ENOENT) {
    if (removed.error().value() == ELOOP) return fail(storage_link_error(path));
    return fail(cannot_remove_error(path, removed.error().value()));
  }
  return {};
}

}  // namespace

Result<std::optional<StandingKeptFields>> read_standing_kept_fields(const HarnessDescriptor& descriptor,
                                                                    std::string_view target_root) {
  bool unreadable = false;
  std::optional<KeptFile> file = TOLO_TRY(read_kept_file(descriptor, target_root, unreadable));
  if (!file || !file->kept.is_object()) return std::optional<StandingKeptFields>();
  StandingKeptFields standing{std::move(file->record), {}};
  for (const auto& member : file->kept.as_object()) standing.entries.try_emplace(member.key);
  if (attach_kept_fields(standing.entries, file->kept)) return std::optional<StandingKeptFields>();
  return std::optional<StandingKeptFields>(std::move(standing));
}

Result<std::optional<std::string>> kept_fields_prove_record(const HarnessDescriptor& descriptor,
                                                            std::string_view target_root,
                                                            const std::vector<std::string>& written_paths) {
  const std::optional<StandingKeptFields> kept = TOLO_TRY(read_standing_kept_fields(descriptor, target_root));
  // An entry kept only as unproven says nothing proves its keys, so it never
  // shows that a record held any (a record rebuilt of such files alone, or
  // the one a forward change wrote after it, holds none).
  if (kept)
    for (const std::string& path : written_paths)
      if (auto entry = kept->entries.find(path); entry != kept->entries.end() && !entry->second.unproven)
        return std::optional<std::string>(path);
  return std::optional<std::string>();
}

std::string written_fields_digest(const WrittenFields& record) {
  return sha256_prefixed_hex(encode_written_fields(record));
}

Result<void> store_kept_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                               const WrittenFields& record) {
  const std::string kept_path = join_path(target_root, kept_fields_relative_path(descriptor));
  const std::optional<json::Value> kept = kept_fields_to_json(record);
  if (!kept) return remove_storage_file(kept_path);
  return replace_storage_file_atomically(kept_path, encode_kept_file(encode_written_fields(record), *kept));
}

Result<void> store_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                  const WrittenFields& record) {
  TOLO_TRY_VOID(check_path_without_symlinks(target_root, control_directory_path(descriptor, target_root)));
  const std::string path = written_fields_path(descriptor, target_root);
  if (record.empty()) {
    TOLO_TRY_VOID(remove_storage_file(path));
    return store_kept_fields(descriptor, target_root, record);
  }
  const bool keeps_more = kept_fields_to_json(record).has_value();
  if (keeps_more) TOLO_TRY_VOID(store_kept_fields(descriptor, target_root, record));
  TOLO_TRY_VOID(replace_storage_file_atomically(path, encode_written_fields(record)));
  if (!keeps_more) TOLO_TRY_VOID(store_kept_fields(descriptor, target_root, record));
  return {};
}

ProtocolResult<void> record_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, OwnedFields owned) {
  TOLO_TRY_PROTOCOL(ensure_control_directory(descriptor, target_root));
  WrittenFields record = TOLO_TRY(read_written_fields(descriptor, target_root));
  record[std::string(relative)] = std::move(owned);
  TOLO_TRY_PROTOCOL(store_written_fields(descriptor, target_root, record));
  return {};
}

ProtocolResult<void> forget_written_fields(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative) {
  bool unreadable = false;
  auto record = read_record(descriptor, target_root, unreadable);
  if (!record) {
    if (unreadable) return std::unexpected(std::move(record).error());
    return {};
  }
  auto it = record->find(relative);
  if (it == record->end()) return {};
  record->erase(it);
  if (record->empty() && !check_path_without_symlinks(target_root, control_directory_path(descriptor, target_root)))
    return {};
  TOLO_TRY_PROTOCOL(store_written_fields(descriptor, target_root, *record));
  return {};
}

std::set<std::string, std::less<>> unproven_paths(const WrittenFields& record) {
  std::set<std::string, std::less<>> paths;
  for (const auto& [path, owned] : record)
    if (owned.unproven) paths.insert(path);
  return paths;
}

}  // namespace tolo
