/*
 * Turns the text of the two bundle records into structs and back, driven by one table per record
 * that ties JSON member names to struct fields. Reading goes in two steps: the text becomes a
 * json::Value with repeated members refused, then decode_record walks the table over that value to
 * fill the struct. The manifest reader hands back both results, because the identity check later
 * hashes the value and not the struct. Writing runs the same tables the other way, so a change to
 * a table alters what is accepted and what is produced together.
 */
#include "provider-v3/src/bundle/manifest.hpp"

#include "platform/json/record_table.hpp"
#include "provider-v3/src/bundle/zip_reader.hpp"

namespace tolo {
namespace {

using json::Decoded;
using json::Value;

// A kind is its name as a string, or an object with exactly one member
// named like a kind and holding null.
Decoded<bundle::BundleFileKind> decode_file_kind(const Value& value) {
  // An unknown name is not a decoding error here: it comes back as unrecognised, and the manifest
  // still parses.
  if (value.is_string()) return parse_bundle_file_kind(value.as_string());
  // The object form is {"symlink": null}. With two members, or none, there is no single key to
  // take as the kind, so the value falls through to the type error at the end.
  if (value.is_object() && value.as_object().size() == 1) {
    const json::Member& only = value.as_object().members.front();
    // The key alone carries the meaning, so a payload beside it, as in {"file": 1}, is refused and
    // not silently dropped.
    if (!only.value.is_null()) return std::unexpected(json::invalid_type(only.value, "unit variant"));
    return parse_bundle_file_kind(only.key);
  }
  return std::unexpected(json::invalid_type(value, "a file kind"));
}

// The inverse of parse_bundle_file_kind for the four known kinds. An unrecognised kind is written
// as "unrecognised", which reads back as unrecognised too, though the name first read is not kept.
std::string_view file_kind_name(bundle::BundleFileKind kind) {
  switch (kind) {
    case bundle::BundleFileKind::file: return "file";
    case bundle::BundleFileKind::symlink: return "symlink";
    case bundle::BundleFileKind::hardlink: return "hardlink";
    case bundle::BundleFileKind::special: return "special";
    case bundle::BundleFileKind::unrecognised: break;
  }
  return "unrecognised";
}

using PB = bundle::ProjectionProfileBinding;
// All three are required, so the later checks can compare them as plain strings without asking
// whether each was given.
constexpr json::RecordMember<PB> kBindingMembers[] = {
    json::member<&PB::profile_id>("profile_id", json::required),
    json::member<&PB::profile_digest>("profile_digest", json::required),
    json::member<&PB::target_scope>("target_scope", json::required),
};
constexpr json::RecordTable kBinding{kBindingMembers, json::Lenient{"ProjectionProfileBinding"}};

using PA = bundle::ProjectionArtifactBinding;
// Table order matters as well as names: a record may also arrive as an array of values in
// declaration order, so moving an entry changes what such an array means.
constexpr json::RecordMember<PA> kProjectionArtifactMembers[] = {
    json::member<&PA::digest>("digest", json::required),
    json::member<&PA::size_bytes>("size_bytes", json::required),
};
// Nested tables stand before the tables that use them, since each is named there as a template
// argument of RecordCodec.
constexpr json::RecordTable kProjectionArtifact{kProjectionArtifactMembers, json::Lenient{"ProjectionArtifactBinding"}};

using CA = bundle::ComponentAdaptationBinding;
// member_paths is not marked required. check_component_adaptations refuses an empty list as a
// binding mismatch, which is a different reason from a manifest that does not parse.
constexpr json::RecordMember<CA> kAdaptationMembers[] = {
    json::member<&CA::stable_id>("stable_id", json::required),
    json::member<&CA::version>("version", json::required),
    json::member<&CA::passport_digest>("passport_digest", json::required),
    json::member<&CA::adaptation_id>("adaptation_id", json::required),
    json::member<&CA::projection_artifact, json::RecordCodec<kProjectionArtifact>>("projection_artifact", json::required),
    json::member<&CA::provider_component_kind>("provider_component_kind", json::required),
    json::member<&CA::projection_kind>("projection_kind", json::required),
    json::member<&CA::member_paths>("member_paths"),
};
constexpr json::RecordTable kAdaptation{kAdaptationMembers, json::Lenient{"ComponentAdaptationBinding"}};

using CE = bundle::ConversionEntry;
// None of these is marked required. An entry whose component_type is empty is passed over when
// check_read_bundle compares kinds with what the harness admits.
constexpr json::RecordMember<CE> kEntryMembers[] = {
    json::member<&CE::stable_id>("stable_id"),
    json::member<&CE::component_type>("component_type"),
    json::member<&CE::native_surface>("native_surface"),
};
constexpr json::RecordTable kEntry{kEntryMembers, json::Lenient{"ConversionEntry"}};

using CR = bundle::ConversionReport;
constexpr json::RecordMember<CR> kReportMembers[] = {
    json::member<&CR::complete>("complete"),
    json::member<&CR::entries, json::ArrayOf<json::RecordCodec<kEntry>>>("entries"),
};
constexpr json::RecordTable kReport{kReportMembers, json::Lenient{"ConversionReport"}};

// The host digest is judged by the contribution's checks, null included.
using CO = bundle::Contribution;
// host_digest is held as a raw json::Value, so null stays distinct from a string and a value of
// another type still reaches the check that judges it.
constexpr json::RecordMember<CO> kContributionMembers[] = {
    json::member<&CO::parser_id>("parser_id", json::required),
    json::member<&CO::ownership_key>("ownership_key", json::required),
    json::member<&CO::host_digest>("host_digest", json::required),
};
constexpr json::RecordTable kContribution{kContributionMembers, json::Lenient{"Contribution"}};

using F = bundle::BundleFile;
// owner may be missing here, yet a file with an empty owner cannot pass
// check_component_adaptations, because no declared pair has an empty stable_id. kind is not marked
// required either, and BundleFile starts it as file.
constexpr json::RecordMember<F> kFileMembers[] = {
    json::member<&F::path>("path", json::required),
    json::member<&F::digest>("digest", json::required),
    json::member<&F::byte_length>("byte_length", json::required),
    json::member<&F::mode>("mode", json::required),
    json::member<&F::owner>("owner"),
    json::member_with<&F::kind, &file_kind_name, &decode_file_kind>("kind"),
    json::member<&F::contribution, json::RecordCodec<kContribution>>("contribution", json::omit_when_absent),
};
constexpr json::RecordTable kFile{kFileMembers, json::Lenient{"BundleFile"}};

using L = bundle::Limits;
// Each limit is an optional of its own, so one that was not declared stays distinct from a
// declared zero.
constexpr json::RecordMember<L> kLimitsMembers[] = {
    json::member<&L::max_files>("max_files"),
    json::member<&L::max_file_bytes>("max_file_bytes"),
    json::member<&L::max_bundle_bytes>("max_bundle_bytes"),
};
constexpr json::RecordTable kLimits{kLimitsMembers, json::Lenient{"Limits"}};

// A manifest without a scope or limits of its own leaves them out.
using M = bundle::Manifest;
// projection_profile and component_adaptations are not marked required, so that
// check_component_adaptations can refuse their absence with adaptation_binding_missing instead of
// a parse failure.
constexpr json::RecordMember<M> kManifestMembers[] = {
    json::member<&M::schema_version>("schema_version", json::required),
    json::member<&M::bundle_format>("bundle_format", json::required),
    json::member<&M::protocol_version>("protocol_version", json::required),
    json::member<&M::harness_id>("harness_id", json::required),
    json::member<&M::target_scope>("target_scope", json::omit_when_absent),
    json::member<&M::projection_profile, json::RecordCodec<kBinding>>("projection_profile"),
    json::member<&M::component_adaptations, json::ArrayOf<json::RecordCodec<kAdaptation>>>("component_adaptations"),
    json::member<&M::builder_version>("builder_version"),
    json::member<&M::bundle_digest>("bundle_digest", json::required),
    json::member<&M::input_digest>("input_digest"),
    json::member<&M::conversion_report, json::RecordCodec<kReport>>("conversion_report"),
    json::member<&M::managed_paths>("managed_paths"),
    json::member<&M::files, json::ArrayOf<json::RecordCodec<kFile>>>("files"),
    json::member<&M::limits, json::RecordCodec<kLimits>>("limits", json::omit_when_absent),
};
constexpr json::RecordTable kManifest{kManifestMembers, json::Lenient{"Manifest"}};

using SP = SetupPassport;
constexpr json::RecordMember<SP> kPassportMembers[] = {
    json::member<&SP::stable_id>("stable_id"),
    json::member<&SP::version>("version"),
};
constexpr json::RecordTable kPassport{kPassportMembers, json::Lenient{"SetupPassport"}};

// Repeated members are refused at every depth, inside members the records do
// not define as well, so that the digest naming a manifest has one meaning.
constexpr json::ReadOptions kRecordReading{.duplicates = json::Duplicates::Refuse};

}  // namespace

// The match is exact and case-sensitive: "symlink" is known, while "Symlink" and the empty string
// are unrecognised.
bundle::BundleFileKind parse_bundle_file_kind(std::string_view name) {
  if (name == "file") return bundle::BundleFileKind::file;
  if (name == "symlink") return bundle::BundleFileKind::symlink;
  if (name == "hardlink") return bundle::BundleFileKind::hardlink;
  if (name == "special") return bundle::BundleFileKind::special;
  return bundle::BundleFileKind::unrecognised;
}

// For callers that need only the record; the value read along the way is discarded.
ProtocolResult<bundle::Manifest> parse_bundle_manifest(std::string_view text) {
  return TOLO_TRY(read_bundle_manifest(text)).manifest;
}

ProtocolResult<ReadManifest> read_bundle_manifest(std::string_view text) {
  // Both ways of failing, bad JSON and a member of the wrong type, end in the same refusal and
  // differ only in the reader's message.
  auto unreadable = [](const json::ReadError& error) {
    return refuse(ReasonCode::unsupported_bundle_format, "{} does not parse: {}", kManifestMember, error.display());
  };
  auto value = json::read(text, kRecordReading);
  if (!value) return unreadable(value.error());
  // The value is passed as const because it must come through decoding unchanged: it is returned
  // beside the record and hashed later.
  auto manifest = json::decode_record(kManifest, static_cast<const json::Value&>(*value));
  // A decoding error is matched against the text again by json::locate, giving the ReadError that
  // the shared refusal displays.
  if (!manifest) return unreadable(json::locate(text, manifest.error()));
  return ReadManifest{std::move(*manifest), std::move(*value)};
}

// Bad JSON and a wrongly typed member both give nullopt, with the error dropped. check_read_bundle
// then carries on with an empty passport.
std::optional<SetupPassport> parse_setup_passport(std::string_view text) {
  auto passport = json::decode_text(text, kRecordReading,
                                    [](const json::Value& value) { return json::decode_record(kPassport, value); });
  if (!passport) return std::nullopt;
  return std::move(*passport);
}

json::Value bundle_manifest_to_json(const bundle::Manifest& manifest) { return json::encode_record(kManifest, manifest); }

json::Value setup_passport_to_json(const SetupPassport& passport) { return json::encode_record(kPassport, passport); }

}  // namespace tolo
