#include "software/records/receipt.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/record_json.hpp"
#include "software/records/store_records.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

std::optional<receipt::Entry> deserialize_entry(const json::Value& value) {
  static constexpr std::array<json::StrictField, 4> kFields = {{{"path"}, {"kind"}, {"mode"}, {"payload"}}};
  receipt::Entry entry;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_text(v, entry.path);
      case 1: {
        std::string text;
        if (!json::read_strict_text(v, text)) return false;
        auto kind = receipt::parse_entry_kind(text);
        if (!kind) return false;
        entry.kind = *kind;
        return true;
      }
      case 2: return json::read_strict_u32(v, entry.mode);
      default: return json::read_strict_text(v, entry.payload);
    }
  });
  if (!read) return std::nullopt;
  return entry;
}

}  // namespace

json::Value entries_value(std::span<const receipt::Entry> entries) {
  json::Array array;
  array.reserve(entries.size());
  for (const receipt::Entry& entry : entries) {
    json::Object object;
    object.push("path", entry.path);
    object.push("kind", receipt::entry_kind_text(entry.kind));
    object.push("mode", entry.mode);
    object.push("payload", entry.payload);
    array.push_back(std::move(object));
  }
  return array;
}

json::Value receipt_value(const Receipt& receipt) {
  json::Object object;
  object.push("schema_version", receipt.schema_version);
  object.push("command", receipt.command);
  object.push("version", receipt.version);
  object.push("member", receipt.member);
  object.push("artifact_sha256", receipt.artifact_sha256);
  object.push("tree_digest", receipt.tree_digest);
  object.push("entries", entries_value(receipt.entries));
  object.push("root_identity", identity_value(receipt.root_identity));
  object.push("tree_identity", identity_value(receipt.tree_identity));
  return object;
}

std::string write_receipt_json(const Receipt& receipt) { return software_record_text(receipt_value(receipt)); }

std::optional<std::vector<receipt::Entry>> deserialize_entries(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<receipt::Entry> entries;
  entries.reserve(value.as_array().size());
  for (const json::Value& element : value.as_array()) {
    auto entry = deserialize_entry(element);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::optional<Receipt> deserialize_receipt(const json::Value& value) {
  static constexpr std::array<json::StrictField, 9> kFields = {{{"schema_version"},
                                                                {"command"},
                                                                {"version"},
                                                                {"member"},
                                                                {"artifact_sha256"},
                                                                {"tree_digest"},
                                                                {"entries"},
                                                                {"root_identity"},
                                                                {"tree_identity"}}};
  Receipt receipt;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u32(v, receipt.schema_version);
      case 1: return json::read_strict_text(v, receipt.command);
      case 2: return json::read_strict_text(v, receipt.version);
      case 3: return json::read_strict_text(v, receipt.member);
      case 4: return json::read_strict_text(v, receipt.artifact_sha256);
      case 5: return json::read_strict_text(v, receipt.tree_digest);
      case 6: {
        auto entries = deserialize_entries(v);
        if (!entries) return false;
        receipt.entries = std::move(*entries);
        return true;
      }
      default: {
        auto identity = deserialize_identity(v);
        if (!identity) return false;
        (field == 7 ? receipt.root_identity : receipt.tree_identity) = *identity;
        return true;
      }
    }
  });
  if (!read) return std::nullopt;
  return receipt;
}

Result<Receipt> load_receipt(std::string_view payload) {
  const json::Value value = TOLO_TRY(parse_software_record(payload));
  std::optional<Receipt> receipt = deserialize_receipt(value);
  if (!receipt) return inconsistent();
  return std::move(*receipt);
}

Result<void> validate_receipt(const Receipt& receipt, int prefix, std::string_view command, std::string_view version) {
  if (receipt.schema_version != kReceiptSchemaVersion || receipt.command != command || receipt.version != version)
    return inconsistent();
  struct stat st {};
  if (::fstat(prefix, &st) != 0) return std::unexpected(software_record_error_from(errno_code(errno)));
  if (identity_of(st) != receipt.root_identity) return inconsistent();
  if (!is_sha256_digest(receipt.artifact_sha256) || !is_sha256_digest(receipt.tree_digest) ||
      !is_plain_relative_path(receipt.member))
    return inconsistent();
  auto digest = digest_receipt_entries(receipt.entries);
  if (!digest || *digest != receipt.tree_digest) return inconsistent();
  return {};
}

Result<void> write_software_receipt(int prefix, std::string_view command, std::string_view version,
                                    const Receipt& receipt) {
  const RecordRef ref{RecordKind::receipt, std::string(command), std::string(version)};
  TOLO_TRY(software_record_key(ref));
  const std::string payload = write_receipt_json(receipt);
  if (payload.size() > record_writer_bound(RecordKind::receipt)) return inconsistent();
  return write_software_record(prefix, ref, payload);
}

Result<std::optional<Receipt>> load_software_receipt(int prefix, std::string_view command, std::string_view version) {
  if (!is_plain_name(command) || !is_plain_name(version)) return inconsistent();
  const StoredRecord stored =
      TOLO_TRY(read_software_record(prefix, RecordRef{RecordKind::receipt, std::string(command), std::string(version)}));
  if (!stored.payload) return std::optional<Receipt>{};
  Receipt receipt = TOLO_TRY(load_receipt(*stored.payload));
  TOLO_TRY_VOID(validate_receipt(receipt, prefix, command, version));
  return std::optional<Receipt>(std::move(receipt));
}

Result<DigestText> compute_receipt_digest(const Receipt& receipt) {
  auto digest = domain_digest(domains::software_receipt, receipt_value(receipt));
  if (!digest) return inconsistent();
  return std::move(*digest);
}

Result<std::vector<receipt::Entry>> check_tree_against_entries(int tree, std::span<const receipt::Entry> recorded) {
  if (!digest_receipt_entries(recorded)) return inconsistent();
  StageObservation seen = TOLO_TRY(check_stage_digest(tree));
  std::map<std::string_view, const receipt::Entry*> by_path;
  for (const receipt::Entry& entry : recorded) by_path.emplace(entry.path, &entry);
  for (const receipt::Entry& entry : seen.entries) {
    auto found = by_path.find(entry.path);
    if (found == by_path.end()) return inconsistent();
    const receipt::Entry& expected = *found->second;
    if (expected.mode != entry.mode || expected.kind != entry.kind || expected.payload != entry.payload)
      return inconsistent();
  }
  return std::move(seen.entries);
}

Result<DigestText> verify_tree_identity_and_digest(const Receipt& receipt, int tree) {
  struct stat st {};
  if (::fstat(tree, &st) != 0) return std::unexpected(software_record_error_from(errno_code(errno)));
  if (identity_of(st) != receipt.tree_identity) return inconsistent();
  DigestText digest = TOLO_TRY(digest_stage_tree(tree));
  if (digest != receipt.tree_digest) return inconsistent();
  return digest;
}

}  // namespace tolo
