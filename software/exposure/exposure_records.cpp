#include "software/exposure/exposure_records.hpp"

#include <sys/stat.h>

#include "platform/json/strict_record.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/record_json.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

json::Value file_identity_value(const exposure::FileIdentity& identity) {
  json::Object object;
  object.push("device", identity.device);
  object.push("inode", identity.inode);
  object.push("mode", identity.mode);
  return object;
}

json::Value expected_value(const exposure::Expected& expected) {
  json::Object object;
  object.push("length", expected.length);
  object.push("content", expected.content);
  object.push("link", expected.link);
  object.push("mode", expected.mode ? json::Value(*expected.mode) : json::Value(nullptr));
  return object;
}

json::Value binding_value(const exposure::Binding& binding) {
  json::Object object;
  object.push("root_identity", identity_value(binding.root_identity));
  object.push("bin_identity", identity_value(binding.bin_identity));
  object.push("predecessor_digest", binding.predecessor_digest);
  object.push("version", binding.version);
  object.push("member", binding.member);
  json::Array names;
  for (const std::string& name : binding.names) names.emplace_back(name);
  object.push("names", std::move(names));
  json::Array expected;
  for (const exposure::Expected& entry : binding.expected) expected.push_back(expected_value(entry));
  object.push("expected", std::move(expected));
  return object;
}

json::Value entry_value(const exposure::Entry& entry) {
  json::Object object;
  object.push("temporary", entry.temporary);
  object.push("identity", entry.identity ? file_identity_value(*entry.identity) : json::Value(nullptr));
  object.push("sealed", entry.sealed ? stamp_value(*entry.sealed) : json::Value(nullptr));
  return object;
}

json::Value switch_record_value(const SwitchRecord& record) {
  json::Object object;
  object.push("schema_version", record.schema_version);
  object.push("command", record.command);
  object.push("version", record.version);
  object.push("member", record.member);
  object.push("receipt_digest", record.receipt_digest);
  object.push("predecessor", snapshot_value(record.predecessor));
  return object;
}

bool read_identity_into(const json::Value& v, Identity& out) {
  auto identity = deserialize_identity(v);
  if (!identity) return false;
  out = *identity;
  return true;
}

std::optional<exposure::FileIdentity> deserialize_file_identity(const json::Value& value) {
  static constexpr std::array<json::StrictField, 3> kFields = {{{"device"}, {"inode"}, {"mode"}}};
  exposure::FileIdentity identity;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u64(v, identity.device);
      case 1: return json::read_strict_u64(v, identity.inode);
      default: return json::read_strict_u32(v, identity.mode);
    }
  });
  if (!read) return std::nullopt;
  return identity;
}

std::optional<exposure::Expected> deserialize_expected(const json::Value& value) {
  static constexpr std::array<json::StrictField, 4> kFields = {
      {{"length"}, {"content"}, {"link"}, {"mode", false}}};
  exposure::Expected expected;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u64(v, expected.length);
      case 1: return json::read_strict_text(v, expected.content);
      case 2: return json::read_strict_bool(v, expected.link);
      default: {
        if (v.is_null()) {
          expected.mode.reset();
          return true;
        }
        std::uint32_t mode = 0;
        if (!json::read_strict_u32(v, mode)) return false;
        expected.mode = mode;
        return true;
      }
    }
  });
  if (!read) return std::nullopt;
  return expected;
}

template <class T, class F>
bool read_three(const json::Value& value, std::array<T, kExposureMemberCount>& out, F&& read_one) {
  if (!value.is_array() || value.as_array().size() != kExposureMemberCount) return false;
  for (std::size_t k = 0; k < kExposureMemberCount; ++k)
    if (!read_one(value.as_array()[k], out[k])) return false;
  return true;
}

std::optional<exposure::Binding> deserialize_binding(const json::Value& value) {
  static constexpr std::array<json::StrictField, 7> kFields = {{{"root_identity"},
                                                                {"bin_identity"},
                                                                {"predecessor_digest"},
                                                                {"version"},
                                                                {"member"},
                                                                {"names"},
                                                                {"expected"}}};
  exposure::Binding binding;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return read_identity_into(v, binding.root_identity);
      case 1: return read_identity_into(v, binding.bin_identity);
      case 2: return json::read_strict_text(v, binding.predecessor_digest);
      case 3: return json::read_strict_text(v, binding.version);
      case 4: return json::read_strict_text(v, binding.member);
      case 5:
        return read_three(v, binding.names, [](const json::Value& e, std::string& out) {
          return json::read_strict_text(e, out);
        });
      default:
        return read_three(v, binding.expected, [](const json::Value& e, exposure::Expected& out) {
          auto expected = deserialize_expected(e);
          if (!expected) return false;
          out = std::move(*expected);
          return true;
        });
    }
  });
  if (!read) return std::nullopt;
  return binding;
}

std::optional<exposure::Entry> deserialize_entry(const json::Value& value) {
  static constexpr std::array<json::StrictField, 3> kFields = {
      {{"temporary"}, {"identity", false}, {"sealed", false}}};
  exposure::Entry entry;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_text(v, entry.temporary);
      case 1: {
        if (v.is_null()) return true;
        entry.identity = deserialize_file_identity(v);
        return entry.identity.has_value();
      }
      default: {
        if (v.is_null()) return true;
        entry.sealed = deserialize_stamp(v);
        return entry.sealed.has_value();
      }
    }
  });
  if (!read) return std::nullopt;
  return entry;
}

}  // namespace

json::Value stamp_value(const exposure::Stamp& stamp) {
  json::Object object;
  object.push("device", stamp.device);
  object.push("inode", stamp.inode);
  object.push("length", stamp.length);
  object.push("mode", stamp.mode);
  object.push("link", stamp.link);
  object.push("content", stamp.content);
  return object;
}

json::Value snapshot_value(const Snapshot& snapshot) {
  json::Object object;
  object.push("root_identity", identity_value(snapshot.root_identity));
  object.push("bin_identity", identity_value(snapshot.bin_identity));
  json::Array entries;
  for (const ExposureEntry& entry : snapshot.entries) {
    json::Array pair;
    pair.emplace_back(entry.name);
    pair.push_back(entry.stamp ? stamp_value(*entry.stamp) : json::Value(nullptr));
    entries.push_back(std::move(pair));
  }
  object.push("entries", std::move(entries));
  return object;
}

void write_stamp_json(const exposure::Stamp& stamp, std::string& out) { out += software_record_text(stamp_value(stamp)); }
void write_snapshot_json(const Snapshot& snapshot, std::string& out) {
  out += software_record_text(snapshot_value(snapshot));
}
std::string encode_snapshot_json(const Snapshot& snapshot) { return software_record_text(snapshot_value(snapshot)); }

std::string write_preparation_record_json(const exposure::Record& record) {
  json::Object object;
  object.push("schema_version", record.schema_version);
  object.push("binding", binding_value(record.binding));
  json::Array entries;
  for (const exposure::Entry& entry : record.entries) entries.push_back(entry_value(entry));
  object.push("entries", std::move(entries));
  return software_record_text(object);
}

std::optional<exposure::Stamp> deserialize_stamp(const json::Value& value) {
  static constexpr std::array<json::StrictField, 6> kFields = {
      {{"device"}, {"inode"}, {"length"}, {"mode"}, {"link"}, {"content"}}};
  exposure::Stamp stamp;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u64(v, stamp.device);
      case 1: return json::read_strict_u64(v, stamp.inode);
      case 2: return json::read_strict_u64(v, stamp.length);
      case 3: return json::read_strict_u32(v, stamp.mode);
      case 4: return json::read_strict_bool(v, stamp.link);
      default: return json::read_strict_text(v, stamp.content);
    }
  });
  if (!read) return std::nullopt;
  return stamp;
}

std::optional<Snapshot> deserialize_snapshot(const json::Value& value) {
  static constexpr std::array<json::StrictField, 3> kFields = {{{"root_identity"}, {"bin_identity"}, {"entries"}}};
  Snapshot snapshot;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return read_identity_into(v, snapshot.root_identity);
      case 1: return read_identity_into(v, snapshot.bin_identity);
      default: {
        if (!v.is_array()) return false;
        for (const json::Value& pair : v.as_array()) {
          if (!pair.is_array() || pair.as_array().size() != 2) return false;
          ExposureEntry entry;
          if (!json::read_strict_text(pair.as_array()[0], entry.name)) return false;
          const json::Value& stamp = pair.as_array()[1];
          if (!stamp.is_null()) {
            entry.stamp = deserialize_stamp(stamp);
            if (!entry.stamp) return false;
          }
          snapshot.entries.push_back(std::move(entry));
        }
        return true;
      }
    }
  });
  if (!read) return std::nullopt;
  return snapshot;
}

Result<exposure::Record> decode_preparation_record(std::string_view bytes) {
  const json::Value value = TOLO_TRY(parse_software_record(bytes));
  static constexpr std::array<json::StrictField, 3> kFields = {{{"schema_version"}, {"binding"}, {"entries"}}};
  exposure::Record record;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u32(v, record.schema_version);
      case 1: {
        auto binding = deserialize_binding(v);
        if (!binding) return false;
        record.binding = std::move(*binding);
        return true;
      }
      default:
        return read_three(v, record.entries, [](const json::Value& e, exposure::Entry& out) {
          auto entry = deserialize_entry(e);
          if (!entry) return false;
          out = std::move(*entry);
          return true;
        });
    }
  });
  if (!read) return inconsistent();
  return record;
}

RecordRef build_preparation_record_key(std::string_view command) {
  return RecordRef{RecordKind::preparation, std::string(command), ""};
}
RecordRef build_switch_record_key(std::string_view command) {
  return RecordRef{RecordKind::switch_record, std::string(command), ""};
}

Result<void> write_preparation_record(std::string_view prefix_path, int prefix_fd, int bin_fd, std::string_view command,
                                      const exposure::Record& record) {
  TOLO_TRY_VOID(open_bound_directories(prefix_path, record.binding.root_identity, record.binding.bin_identity,
                                       prefix_fd, bin_fd));
  const RecordRef key = build_preparation_record_key(command);
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_preparation_record_json(record);
  if (payload.size() > record_writer_bound(RecordKind::preparation)) return inconsistent();
  return write_software_record(prefix_fd, key, payload);
}

Result<std::optional<exposure::Record>> load_preparation_record(int prefix, std::string_view command) {
  const StoredRecord stored = TOLO_TRY(read_software_record(prefix, build_preparation_record_key(command)));
  if (!stored.payload) return std::optional<exposure::Record>{};
  return std::optional<exposure::Record>(TOLO_TRY(decode_preparation_record(*stored.payload)));
}

Result<void> write_switch_record(int prefix, const RecordRef& key, const SwitchRecord& record) {
  TOLO_TRY(software_record_key(key));
  const std::string payload = software_record_text(switch_record_value(record));
  if (payload.size() > record_writer_bound(RecordKind::switch_record)) return inconsistent();
  return write_software_record(prefix, key, payload);
}

bool member_names_equal(const exposure::Binding& a, const exposure::Binding& b) { return a.names == b.names; }

bool expected_members_equal(const exposure::Binding& a, const exposure::Binding& b) {
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const exposure::Expected& x = a.expected[k];
    const exposure::Expected& y = b.expected[k];
    if (x.length != y.length || x.link != y.link || x.content != y.content || x.mode != y.mode) return false;
  }
  return true;
}

Result<exposure::FileIdentity> temporary_file_identity(const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return inconsistent();
  return exposure::FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                                static_cast<std::uint32_t>(status.st_mode & 07777)};
}

}  // namespace tolo
