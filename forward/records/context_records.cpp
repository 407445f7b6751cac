#include "forward/records/context_records.hpp"

#include "forward/records/strict_record.hpp"
#include "storage/target_file_limits.hpp"

namespace tolo::forward {

namespace {

std::unexpected<ProviderError> undecodable() { return std::unexpected(forward_configuration_changed_error()); }

constexpr RecordField kStampFields[] = {{"identity", true}, {"digest", true}, {"length", true}, {"mode", true}};
constexpr RecordField kObservationFields[] = {{"parents", true}, {"file"}};
constexpr RecordField kAppliedFields[] = {
    {"setup_id"},       {"setup_definition_digest"}, {"setup_version"}, {"setup_version_passport_digest"},
    {"written_paths", true}, {"bundle_format"},      {"bundle_digest"}, {"artifact_digest"},
    {"component_refs", true}};
constexpr RecordField kContextFields[] = {
    {"written_fields", true}, {"ledger_before", true}, {"state_before", true}, {"applied", true}};

Result<OwnedKeys> owned_keys_from_json(const json::Value& value) {
  if (!value.is_object()) return undecodable();
  OwnedKeys keys;
  for (const json::Member& member : value.as_object()) {
    std::vector<std::string> list;
    if (!read_text_list(member.value, list)) return undecodable();
    keys[member.key] = std::move(list);
  }
  return keys;
}

json::Value owned_keys_to_json(const OwnedKeys& keys) {
  json::Object fields;
  for (const auto& [path, list] : keys) fields.push(path, json::text_array(list));
  return fields;
}

}  // namespace

json::Value completed_context_to_json(const OwnedKeys& written_fields) {
  json::Object o;
  o.push("written_fields", owned_keys_to_json(written_fields));
  return o;
}

Result<std::optional<OwnedKeys>> completed_ledger_from_json(const json::Value& value) {
  if (!value.is_object()) return undecodable();
  const json::Value* fields = value.as_object().find("written_fields");
  if (!fields) return std::optional<OwnedKeys>();
  return std::optional<OwnedKeys>(TOLO_TRY(owned_keys_from_json(*fields)));
}

json::Value identity_pair_to_json(const Identity& identity) {
  return json::Array{json::Value(identity.device), json::Value(identity.inode)};
}

json::Value stamp_to_json(const Stamp& stamp) {
  json::Object o;
  o.push("identity", identity_pair_to_json(stamp.identity));
  o.push("digest", stamp.digest);
  o.push("length", stamp.length);
  o.push("mode", stamp.mode);
  return o;
}

json::Value observation_to_json(const Observation& observation) {
  json::Object parents;
  for (const auto& [path, identity] : observation.parents) parents.push(path, identity_pair_to_json(identity));
  json::Object o;
  o.push("parents", std::move(parents));
  o.push("file", observation.file ? stamp_to_json(*observation.file) : json::Value(nullptr));
  return o;
}

json::Value applied_to_json(const Applied& a) {
  json::Object o;
  o.push("setup_id", json::text_or_null(a.setup_id));
  o.push("setup_definition_digest", json::text_or_null(a.setup_definition_digest));
  o.push("setup_version", json::text_or_null(a.setup_version));
  o.push("setup_version_passport_digest", json::text_or_null(a.setup_version_passport_digest));
  o.push("written_paths", json::text_array(a.written_paths));
  o.push("bundle_format", json::text_or_null(a.bundle_format));
  o.push("bundle_digest", json::text_or_null(a.bundle_digest));
  o.push("artifact_digest", json::text_or_null(a.artifact_digest));
  o.push("component_refs", json::text_array(a.component_refs));
  return o;
}

json::Value context_to_json(const Context& context) {
  json::Object o;
  o.push("written_fields", owned_keys_to_json(context.written_fields));
  o.push("ledger_before", observation_to_json(context.ledger_before));
  o.push("state_before", observation_to_json(context.state_before));
  o.push("applied", applied_to_json(context.applied));
  return o;
}

Result<Identity> identity_pair_from_json(const json::Value& value) {
  Identity identity;
  if (!value.is_array() || value.as_array().size() != 2 || !read_u64(value.as_array()[0], identity.device) ||
      !read_u64(value.as_array()[1], identity.inode))
    return undecodable();
  return identity;
}

Result<std::optional<Stamp>> stamp_from_json(const json::Value& value) {
  if (value.is_null()) return std::optional<Stamp>();
  Stamp stamp;
  const bool ok = decode_strict_record(value, kStampFields, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: {
        auto identity = identity_pair_from_json(v);
        if (!identity) return false;
        stamp.identity = *identity;
        return true;
      }
      case 1: return read_text(v, stamp.digest);
      case 2: return read_u64(v, stamp.length);
      default: return read_u32(v, stamp.mode);
    }
  });
  if (!ok) return undecodable();
  return std::optional<Stamp>(std::move(stamp));
}

Result<ParentMap> parent_stamps_from_json(const json::Value& value) {
  if (!value.is_object()) return undecodable();
  ParentMap parents;
  // A key given twice (only possible in a text read keeping every member)
  // keeps its last value.
  for (const json::Member& member : value.as_object()) parents[member.key] = TOLO_TRY(identity_pair_from_json(member.value));
  return parents;
}

Result<Observation> observation_from_json(const json::Value& value) {
  Observation observation;
  const bool ok = decode_strict_record(value, kObservationFields, [&](std::size_t field, const json::Value& v) {
    if (field == 0) {
      auto parents = parent_stamps_from_json(v);
      if (!parents) return false;
      observation.parents = std::move(*parents);
      return true;
    }
    auto file = stamp_from_json(v);
    if (!file) return false;
    observation.file = std::move(*file);
    return true;
  });
  if (!ok) return undecodable();
  return observation;
}

Result<Applied> applied_from_json(const json::Value& value) {
  Applied a;
  std::optional<std::string>* const texts[] = {&a.setup_id,      &a.setup_definition_digest,
                                               &a.setup_version, &a.setup_version_passport_digest,
                                               nullptr,          &a.bundle_format,
                                               &a.bundle_digest, &a.artifact_digest};
  const bool ok = decode_strict_record(value, kAppliedFields, [&](std::size_t field, const json::Value& v) {
    if (field == 4) return read_text_list(v, a.written_paths);
    if (field == 8) return read_text_list(v, a.component_refs);
    return read_optional_text(v, *texts[field]);
  });
  if (!ok) return undecodable();
  return a;
}

Result<Context> context_from_json(const json::Value& value) {
  Context context;
  const bool ok = decode_strict_record(value, kContextFields, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: {
        auto keys = owned_keys_from_json(v);
        if (!keys) return false;
        context.written_fields = std::move(*keys);
        return true;
      }
      case 1:
      case 2: {
        auto observation = observation_from_json(v);
        if (!observation) return false;
        (field == 1 ? context.ledger_before : context.state_before) = std::move(*observation);
        return true;
      }
      default: {
        auto applied = applied_from_json(v);
        if (!applied) return false;
        context.applied = std::move(*applied);
        return true;
      }
    }
  });
  if (!ok) return undecodable();
  return context;
}

bool observations_equal(const Observation& a, const Observation& b) { return a.parents == b.parents && a.file == b.file; }

}  // namespace tolo::forward
