#include "provider-v3/src/bundle/manifest.hpp"

#include "platform/json/decode.hpp"
#include "provider-v3/src/bundle/zip_reader.hpp"

namespace tolo {
namespace {

using json::Decoded;
using json::DecodeError;
using json::Field;
using json::Value;
using json::store;

// Runs a record decoder over a fresh value, giving the value or the fault.
template <class T>
Decoded<T> record(const Value& value, std::string_view name, std::span<const Field> fields,
                  const std::function<std::optional<DecodeError>(T&, std::size_t, const Value&)>& field) {
  T out;
  auto fault = json::decode_record(value, {name, fields},
                                   [&](std::size_t index, const Value& v) { return field(out, index, v); });
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

Decoded<bundle::ProjectionProfileBinding> decode_binding(const Value& value) {
  static constexpr Field kFields[] = {{"profile_id", true}, {"profile_digest", true}, {"target_scope", true}};
  return record<bundle::ProjectionProfileBinding>(
      value, "ProjectionProfileBinding", kFields,
      [](bundle::ProjectionProfileBinding& b, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        switch (i) {
          case 0: return store(b.profile_id, json::decode_string(v));
          case 1: return store(b.profile_digest, json::decode_string(v));
          default: return store(b.target_scope, json::decode_string(v));
        }
      });
}

Decoded<bundle::ProjectionArtifactBinding> decode_artifact(const Value& value) {
  static constexpr Field kFields[] = {{"digest", true}, {"size_bytes", true}};
  return record<bundle::ProjectionArtifactBinding>(
      value, "ProjectionArtifactBinding", kFields,
      [](bundle::ProjectionArtifactBinding& a, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        if (i == 0) return store(a.digest, json::decode_string(v));
        return store(a.size_bytes, json::decode_u64(v));
      });
}

Decoded<bundle::ComponentAdaptationBinding> decode_adaptation(const Value& value) {
  static constexpr Field kFields[] = {{"stable_id", true},
                                      {"version", true},
                                      {"passport_digest", true},
                                      {"adaptation_id", true},
                                      {"projection_artifact", true},
                                      {"provider_component_kind", true},
                                      {"projection_kind", true},
                                      {"member_paths", false}};
  return record<bundle::ComponentAdaptationBinding>(
      value, "ComponentAdaptationBinding", kFields,
      [](bundle::ComponentAdaptationBinding& a, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        switch (i) {
          case 0: return store(a.stable_id, json::decode_string(v));
          case 1: return store(a.version, json::decode_string(v));
          case 2: return store(a.passport_digest, json::decode_string(v));
          case 3: return store(a.adaptation_id, json::decode_string(v));
          case 4: return store(a.projection_artifact, decode_artifact(v));
          case 5: return store(a.provider_component_kind, json::decode_string(v));
          case 6: return store(a.projection_kind, json::decode_string(v));
          default: return store(a.member_paths, json::decode_text_array(v));
        }
      });
}

Decoded<bundle::ConversionEntry> decode_conversion_entry(const Value& value) {
  static constexpr Field kFields[] = {{"stable_id"}, {"component_type"}, {"native_surface"}};
  return record<bundle::ConversionEntry>(
      value, "ConversionEntry", kFields,
      [](bundle::ConversionEntry& e, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        switch (i) {
          case 0: return store(e.stable_id, json::decode_string(v));
          case 1: return store(e.component_type, json::decode_string(v));
          default: return store(e.native_surface, json::decode_string(v));
        }
      });
}

Decoded<bundle::ConversionReport> decode_conversion_report(const Value& value) {
  static constexpr Field kFields[] = {{"complete"}, {"entries"}};
  return record<bundle::ConversionReport>(
      value, "ConversionReport", kFields,
      [](bundle::ConversionReport& r, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        if (i == 0) return store(r.complete, json::decode_bool(v));
        return store(r.entries, json::decode_array(v, decode_conversion_entry));
      });
}

// A kind is its name as a string, or an object with exactly one member
// named like a kind and holding null.
Decoded<bundle::BundleFileKind> decode_file_kind(const Value& value) {
  if (value.is_string()) return parse_bundle_file_kind(value.as_string());
  if (value.is_object() && value.as_object().size() == 1) {
    const json::Member& only = value.as_object().members.front();
    if (!only.value.is_null()) return std::unexpected(json::invalid_type(only.value, "unit variant"));
    return parse_bundle_file_kind(only.key);
  }
  return std::unexpected(json::invalid_type(value, "a file kind"));
}

Decoded<bundle::Contribution> decode_contribution(const Value& value) {
  static constexpr Field kFields[] = {{"parser_id", true}, {"ownership_key", true}, {"host_digest", true}};
  return record<bundle::Contribution>(
      value, "Contribution", kFields,
      [](bundle::Contribution& c, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        switch (i) {
          case 0: return store(c.parser_id, json::decode_string(v));
          case 1: return store(c.ownership_key, json::decode_string(v));
          default: c.host_digest = v; return std::nullopt;
        }
      });
}

Decoded<bundle::BundleFile> decode_file(const Value& value) {
  static constexpr Field kFields[] = {{"path", true}, {"digest", true}, {"byte_length", true}, {"mode", true},
                                      {"owner"},      {"kind"},         {"contribution"}};
  return record<bundle::BundleFile>(
      value, "BundleFile", kFields,
      [](bundle::BundleFile& f, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        switch (i) {
          case 0: return store(f.path, json::decode_string(v));
          case 1: return store(f.digest, json::decode_string(v));
          case 2: return store(f.byte_length, json::decode_u64(v));
          case 3: return store(f.mode, json::decode_u32(v));
          case 4: return store(f.owner, json::decode_string(v));
          case 5: return store(f.kind, decode_file_kind(v));
          default: return store(f.contribution, json::decode_nullable(v, decode_contribution));
        }
      });
}

Decoded<bundle::Limits> decode_limits(const Value& value) {
  static constexpr Field kFields[] = {{"max_files"}, {"max_file_bytes"}, {"max_bundle_bytes"}};
  return record<bundle::Limits>(value, "Limits", kFields,
                                [](bundle::Limits& l, std::size_t i, const Value& v) -> std::optional<DecodeError> {
                                  auto limit = json::decode_nullable(v, json::decode_u64);
                                  switch (i) {
                                    case 0: return store(l.max_files, std::move(limit));
                                    case 1: return store(l.max_file_bytes, std::move(limit));
                                    default: return store(l.max_bundle_bytes, std::move(limit));
                                  }
                                });
}

Decoded<bundle::Manifest> decode_manifest(const Value& value) {
  static constexpr Field kFields[] = {
      {"schema_version", true},  {"bundle_format", true},   {"protocol_version", true},
      {"harness_id", true},      {"target_scope"},          {"projection_profile"},
      {"component_adaptations"}, {"builder_version"},       {"bundle_digest", true},
      {"input_digest"},          {"conversion_report"},     {"managed_paths"},
      {"files"},                 {"limits"},
  };
  return record<bundle::Manifest>(
      value, "Manifest", kFields, [](bundle::Manifest& m, std::size_t i, const Value& v) -> std::optional<DecodeError> {
        switch (i) {
          case 0: return store(m.schema_version, json::decode_u32(v));
          case 1: return store(m.bundle_format, json::decode_string(v));
          case 2: return store(m.protocol_version, json::decode_u32(v));
          case 3: return store(m.harness_id, json::decode_string(v));
          case 4: return store(m.target_scope, json::decode_nullable(v, json::decode_string));
          case 5: return store(m.projection_profile, json::decode_nullable(v, decode_binding));
          case 6: return store(m.component_adaptations, json::decode_array(v, decode_adaptation));
          case 7: return store(m.builder_version, json::decode_string(v));
          case 8: return store(m.bundle_digest, json::decode_string(v));
          case 9: return store(m.input_digest, json::decode_string(v));
          case 10: return store(m.conversion_report, decode_conversion_report(v));
          case 11: return store(m.managed_paths, json::decode_text_array(v));
          case 12: return store(m.files, json::decode_array(v, decode_file));
          default: return store(m.limits, decode_limits(v));
        }
      });
}

Decoded<SetupPassport> decode_passport(const Value& value) {
  static constexpr Field kFields[] = {{"stable_id"}, {"version"}};
  return record<SetupPassport>(value, "SetupPassport", kFields,
                               [](SetupPassport& p, std::size_t i, const Value& v) -> std::optional<DecodeError> {
                                 if (i == 0) return store(p.stable_id, json::decode_string(v));
                                 return store(p.version, json::decode_string(v));
                               });
}

// Repeated members are refused at every depth, inside members the records do
// not define as well, so that the digest naming a manifest has one meaning.
constexpr json::ReadOptions kRecordReading{.duplicates = json::Duplicates::Refuse};

}  // namespace

bundle::BundleFileKind parse_bundle_file_kind(std::string_view name) {
  if (name == "file") return bundle::BundleFileKind::file;
  if (name == "symlink") return bundle::BundleFileKind::symlink;
  if (name == "hardlink") return bundle::BundleFileKind::hardlink;
  if (name == "special") return bundle::BundleFileKind::special;
  return bundle::BundleFileKind::unrecognised;
}

ProtocolResult<bundle::Manifest> parse_bundle_manifest(std::string_view text) {
  return TOLO_TRY(read_bundle_manifest(text)).manifest;
}

ProtocolResult<ReadManifest> read_bundle_manifest(std::string_view text) {
  auto unreadable = [](const json::ReadError& error) {
    return refuse(ReasonCode::unsupported_bundle_format, "{} does not parse: {}", kManifestMember, error.display());
  };
  auto value = json::read(text, kRecordReading);
  if (!value) return unreadable(value.error());
  auto manifest = decode_manifest(static_cast<const json::Value&>(*value));
  if (!manifest) return unreadable(json::locate(text, manifest.error()));
  return ReadManifest{std::move(*manifest), std::move(*value)};
}

std::optional<SetupPassport> parse_setup_passport(std::string_view text) {
  auto passport = json::decode_text(text, kRecordReading, decode_passport);
  if (!passport) return std::nullopt;
  return std::move(*passport);
}

}  // namespace tolo
