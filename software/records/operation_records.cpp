#include "software/records/operation_records.hpp"

#include <array>

#include "platform/unicode.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/record_json.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

std::unexpected<ProviderError> inconsistent() { return std::unexpected(make_software_record_error()); }

std::optional<IntentKind> parse_intent_kind(std::string_view text) {
  if (text == "install") return IntentKind::install;
  if (text == "update") return IntentKind::update;
  if (text == "remove") return IntentKind::remove;
  return std::nullopt;
}

json::Value intent_value(const Intent& intent) {
  json::Object object;
  object.push("binding", operation_binding_value(intent.binding));
  object.push("command", intent.command);
  object.push("version", intent.version);
  object.push("kind", intent_kind_text(intent.kind));
  return object;
}

json::Value allocation_value(const allocation::Binding& allocation) {
  json::Object object;
  object.push("parent", identity_value(allocation.parent));
  object.push("leaf", allocation.leaf);
  object.push("stage", allocation.stage);
  return object;
}

std::optional<Intent> deserialize_intent(const json::Value& value) {
  static constexpr std::array<json::StrictField, 4> kFields = {{{"binding"}, {"command"}, {"version"}, {"kind"}}};
  Intent intent;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: {
        // The binding inside an intent is always an object.
        if (!v.is_object()) return false;
        auto binding = deserialize_operation_binding(v);
        if (!binding) return false;
        intent.binding = std::move(*binding);
        return true;
      }
      case 1: return json::read_strict_text(v, intent.command);
      case 2: return json::read_strict_text(v, intent.version);
      default: {
        std::string text;
        if (!json::read_strict_text(v, text)) return false;
        auto kind = parse_intent_kind(text);
        if (!kind) return false;
        intent.kind = *kind;
        return true;
      }
    }
  });
  if (!read) return std::nullopt;
  return intent;
}

std::optional<allocation::Binding> deserialize_allocation(const json::Value& value) {
  static constexpr std::array<json::StrictField, 3> kFields = {{{"parent"}, {"leaf"}, {"stage"}}};
  allocation::Binding allocation;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: {
        auto parent = deserialize_identity(v);
        if (!parent) return false;
        allocation.parent = *parent;
        return true;
      }
      case 1: return json::read_strict_text(v, allocation.leaf);
      default: return json::read_strict_text(v, allocation.stage);
    }
  });
  if (!read) return std::nullopt;
  return allocation;
}

}  // namespace

std::string_view intent_kind_text(IntentKind kind) {
  switch (kind) {
    case IntentKind::install: return "install";
    case IntentKind::update: return "update";
    case IntentKind::remove: return "remove";
  }
  return "install";
}

std::string allocation_stage_name(std::string_view leaf) {
  return ".olvent-prefix-" + sha256_prefixed_hex(leaf).substr(7);
}

json::Value operation_binding_value(const operation::Binding& binding) {
  json::Object object;
  object.push("id", binding.id);
  object.push("digest", binding.digest);
  return object;
}

std::string write_operation_intent_json(const operation::Record& record) {
  json::Object object;
  object.push("schema_version", record.schema_version);
  object.push("intent", intent_value(record.intent));
  object.push("root_identity", identity_value(record.root_identity));
  object.push("control", record.control);
  object.push("member", record.member);
  object.push("bin_was_absent", record.bin_was_absent);
  object.push("initial_digest", record.initial_digest);
  object.push("outside_digest", record.outside_digest);
  object.push("allocation", record.allocation ? allocation_value(*record.allocation) : json::Value(nullptr));
  return software_record_text(object);
}

std::string write_outcome_json(const Outcome& outcome) {
  json::Object object;
  switch (outcome.kind) {
    case Outcome::Kind::cancelled: object.push("kind", "cancelled"); break;
    case Outcome::Kind::installed:
      object.push("kind", "installed");
      object.push("files", outcome.files);
      break;
    case Outcome::Kind::removed:
      object.push("kind", "removed");
      object.push("removed", outcome.removed);
      break;
  }
  return software_record_text(object);
}

std::optional<operation::Binding> deserialize_operation_binding(const json::Value& value) {
  static constexpr std::array<json::StrictField, 2> kFields = {{{"id"}, {"digest"}}};
  operation::Binding binding;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    return json::read_strict_text(v, field == 0 ? binding.id : binding.digest);
  });
  if (!read) return std::nullopt;
  return binding;
}

Result<operation::Record> decode_operation_record(std::string_view bytes) {
  const json::Value value = TOLO_TRY(parse_software_record(bytes));
  static constexpr std::array<json::StrictField, 9> kFields = {{{"schema_version"},
                                                                {"intent"},
                                                                {"root_identity"},
                                                                {"control"},
                                                                {"member"},
                                                                {"bin_was_absent"},
                                                                {"initial_digest"},
                                                                {"outside_digest"},
                                                                {"allocation", false}}};
  operation::Record record;
  const bool read = json::decode_strict_record(value, {kFields}, [&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: return json::read_strict_u32(v, record.schema_version);
      case 1: {
        auto intent = deserialize_intent(v);
        if (!intent) return false;
        record.intent = std::move(*intent);
        return true;
      }
      case 2: {
        auto identity = deserialize_identity(v);
        if (!identity) return false;
        record.root_identity = *identity;
        return true;
      }
      case 3: return json::read_strict_text(v, record.control);
      case 4: return json::read_strict_text(v, record.member);
      case 5: return json::read_strict_bool(v, record.bin_was_absent);
      case 6: return json::read_strict_text(v, record.initial_digest);
      case 7: return json::read_strict_text(v, record.outside_digest);
      default: {
        if (v.is_null()) {
          record.allocation.reset();
          return true;
        }
        auto allocation = deserialize_allocation(v);
        if (!allocation) return false;
        record.allocation = std::move(*allocation);
        return true;
      }
    }
  });
  if (!read) return inconsistent();
  return record;
}

Result<Outcome> decode_outcome(std::string_view bytes) {
  const json::Value value = TOLO_TRY(parse_software_record(bytes));
  if (!value.is_object()) return inconsistent();
  const json::Object& object = value.as_object();
  const json::Value* kind_value = nullptr;
  for (const json::Member& member : object)
    if (member.key == "kind") {
      if (kind_value) return inconsistent();
      kind_value = &member.value;
    }
  std::string kind;
  if (!kind_value || !json::read_strict_text(*kind_value, kind)) return inconsistent();
  if (kind == "cancelled") return Outcome::cancelled();

  const bool installed = kind == "installed";
  if (!installed && kind != "removed") return inconsistent();
  const std::string_view other = installed ? "files" : "removed";
  Outcome outcome;
  outcome.kind = installed ? Outcome::Kind::installed : Outcome::Kind::removed;
  bool seen = false;
  for (const json::Member& member : object) {
    if (member.key == "kind") continue;
    if (member.key != other || seen) return inconsistent();
    seen = true;
    const bool read = installed ? json::read_strict_u64(member.value, outcome.files)
                                : json::read_strict_bool(member.value, outcome.removed);
    if (!read) return inconsistent();
  }
  if (!seen) return inconsistent();
  return outcome;
}

Result<void> validate_operation_binding(const operation::Binding& binding) {
  const std::string& id = binding.id;
  if (id.empty() || id.size() > 256 || !is_valid_utf8(id)) return inconsistent();
  for (std::size_t pos = 0; pos < id.size();) {
    const char32_t cp = next_code_point(id, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return inconsistent();
  }
  if (!is_sha256_digest(binding.digest)) return inconsistent();
  return {};
}

Result<void> check_allocation_binding(const allocation::Binding& allocation) {
  if (!is_plain_name(allocation.leaf) || allocation.stage != allocation_stage_name(allocation.leaf))
    return inconsistent();
  return {};
}

Result<void> validate_operation_record(const operation::Record& record) {
  TOLO_TRY_VOID(validate_operation_binding(record.intent.binding));
  if (!is_plain_name(record.intent.command) || !is_plain_name(record.intent.version)) return inconsistent();
  if (record.allocation) TOLO_TRY_VOID(check_allocation_binding(*record.allocation));
  if (record.schema_version != operation::kRecordSchemaVersion) return inconsistent();
  const std::string& control = record.control;
  if (control.empty() || !is_plain_name(control) || !control.starts_with('.') || control == ".olvent-software")
    return inconsistent();
  if (!is_plain_relative_path(record.member)) return inconsistent();
  if (!is_sha256_digest(record.initial_digest) || !is_sha256_digest(record.outside_digest)) return inconsistent();
  return {};
}

Result<void> check_outcome_pairing(IntentKind kind, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::cancelled:
      if (kind == IntentKind::update || kind == IntentKind::remove) return {};
      break;
    case Outcome::Kind::installed:
      if ((kind == IntentKind::install || kind == IntentKind::update) && outcome.files >= 1 &&
          outcome.files <= kInstalledFilesLimit)
        return {};
      break;
    case Outcome::Kind::removed:
      if (kind == IntentKind::remove) return {};
      break;
  }
  return inconsistent();
}

bool operation_bindings_equal(const operation::Binding& a, const operation::Binding& b) { return a == b; }

}  // namespace tolo
