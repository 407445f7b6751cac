/*
 * Fixes the JSON forms of what a forward operation stores about itself: the context kept while it
 * runs and the smaller record kept once it has completed. Small tables are nested in larger ones,
 * from identity to stamp to observation to context, so a change to an inner table reaches each
 * record that holds it. The running context refuses unknown members, whereas the completed record
 * skips them and so tolerates additions. The completed readers also check for explicit nulls
 * before decoding, because a member left out and a member given as null mean different things
 * there.
 */
#include "forward/records/context_records.hpp"

#include "storage/target_file_limits.hpp"

namespace tolo::forward {

namespace {

// An identity is only ever the pair [device, inode].
constexpr json::RecordMember<Identity> kIdentityPairMembers[] = {
    json::member<&Identity::device>("device", json::required),
    json::member<&Identity::inode>("inode", json::required),
};
// Array form only, so a device 42 and inode 7 are stored as [42, 7], and swapping the two table
// members would misread stored pairs.
constexpr json::RecordTable kIdentityPair{kIdentityPairMembers, forward_record_rules(json::Forms::array)};
using IdentityPair = json::RecordCodec<kIdentityPair>;

// All four members are required, so a stamp is either complete or refused; the absence of a file
// is expressed one level up, by an observation whose `file` is none.
constexpr json::RecordMember<Stamp> kStampMembers[] = {
    json::member<&Stamp::identity, IdentityPair>("identity", json::required),
    json::member<&Stamp::digest>("digest", json::required),
    json::member<&Stamp::length>("length", json::required),
    json::member<&Stamp::mode>("mode", json::required),
};
constexpr json::RecordTable kStamp{kStampMembers, forward_record_rules()};

// A key given twice in "parents" (only possible in a text read keeping every
// member) keeps its last value.
constexpr json::RecordMember<Observation> kObservationMembers[] = {
    json::member<&Observation::parents, json::MapOf<IdentityPair, ParentMap>>("parents", json::required),
    json::member<&Observation::file, json::RecordCodec<kStamp>>("file"),
};
// `file` may be none, which records that nothing stood at the path, while the parents must be
// given even then.
constexpr json::RecordTable kObservation{kObservationMembers, forward_record_rules()};

using Ap = Applied;
// The two lists are required, though they may be empty; the texts may each be missing and then
// read as none.
constexpr json::RecordMember<Ap> kAppliedMembers[] = {
    json::member<&Ap::setup_id>("setup_id"),
    json::member<&Ap::setup_definition_digest>("setup_definition_digest"),
    json::member<&Ap::setup_version>("setup_version"),
    json::member<&Ap::setup_version_passport_digest>("setup_version_passport_digest"),
    json::member<&Ap::written_paths>("written_paths", json::required),
    json::member<&Ap::bundle_format>("bundle_format"),
    json::member<&Ap::bundle_digest>("bundle_digest"),
    json::member<&Ap::artifact_digest>("artifact_digest"),
    json::member<&Ap::component_refs>("component_refs", json::required),
};
constexpr json::RecordTable kApplied{kAppliedMembers, forward_record_rules()};

// The first four members are the required ones, and the table below accepts an array as short as
// four values: [written_fields, ledger_before, state_before, applied]. A new optional member
// therefore belongs at the end, since one placed earlier would shift the meaning of arrays already
// stored.
constexpr json::RecordMember<Context> kContextMembers[] = {
    json::member<&Context::written_fields>("written_fields", json::required),
    json::member<&Context::ledger_before, json::RecordCodec<kObservation>>("ledger_before", json::required),
    json::member<&Context::state_before, json::RecordCodec<kObservation>>("state_before", json::required),
    json::member<&Context::applied, json::RecordCodec<kApplied>>("applied", json::required),
    json::member<&Context::left_as_users>("left_as_users", json::omit_when_absent),
    json::member<&Context::created_hosts>("created_hosts", json::omit_when_absent),
    json::member<&Context::whole_files_unproven>("whole_files_unproven", json::omit_when_absent),
};
// The array form of a context written before left_as_users, created_hosts
// or whole_files_unproven may leave them out.
constexpr json::RecordTable kContext{kContextMembers, json::Strict{&forward_configuration_changed_error,
                                                                    json::Forms::object_or_array,
                                                                    json::Unknown::refuse, 4}};

constexpr json::RecordMember<CompletedBundle> kCompletedBundleMembers[] = {
    json::member<&CompletedBundle::bundle_format>("bundle_format"),
    json::member<&CompletedBundle::bundle_digest>("bundle_digest"),
    json::member<&CompletedBundle::artifact_digest>("artifact_digest"),
};
// Read as an object only, so members are found by name, and unknown ones can be skipped without
// disturbing the rest.
constexpr json::RecordTable kCompletedBundle{
    kCompletedBundleMembers,
    json::Strict{&forward_configuration_changed_error, json::Forms::object, json::Unknown::skip}};

// What a completed row keeps: an object of which only the ledger, the
// bundle applied, the hosts created and the row's place among the completed
// ones are read (a later build may add members), each none when it is left
// out.
struct Completed {
  // Optional so that a row keeping no ledger stays distinct from one whose ledger is empty,
  // meaning that the operation left no owned keys.
  std::optional<OwnedKeys> written_fields;
  std::optional<CompletedBundle> bundle;
  CreatedHosts created_hosts;
  // None when the record is first built, because the row's place is known only at completion.
  std::optional<std::uint64_t> sequence;
};
constexpr json::RecordMember<Completed> kCompletedMembers[] = {
    json::member<&Completed::written_fields>("written_fields", json::omit_when_absent),
    json::member<&Completed::bundle, json::RecordCodec<kCompletedBundle>>("bundle", json::omit_when_absent),
    json::member<&Completed::created_hosts>("created_hosts", json::omit_when_absent),
    json::member<&Completed::sequence>("sequence", json::omit_when_absent),
};
constexpr json::RecordTable kCompleted{kCompletedMembers, json::Strict{&forward_configuration_changed_error,
                                                                        json::Forms::object, json::Unknown::skip}};

}  // namespace

// Condenses a running operation's facts into what its completed row keeps. Of `applied` only the
// three bundle texts survive; the setup facts, written paths and component refs are dropped.
json::Value completed_context_to_json(const OwnedKeys& written_fields, const Applied& applied,
                                      const CreatedHosts& created_hosts) {
  std::optional<CompletedBundle> bundle;
  // The digest decides whether a bundle was applied. With a default Applied, or one giving a
  // format but no digest, the record has no "bundle" member at all.
  if (applied.bundle_digest)
    bundle = CompletedBundle{applied.bundle_format, applied.bundle_digest, applied.artifact_digest};
  return json::encode_record(kCompleted, Completed{written_fields, std::move(bundle), created_hosts, std::nullopt});
}

// Decodes the whole completed record, so a malformed bundle fails this call too, although the
// bundle is not part of the result. A value that is not an object passes the null checks and is
// then refused by the table, which takes objects only.
Result<CompletedRecord> completed_record_from_json(const json::Value& value) {
  // A ledger left out reads as none, but one given as null is no ledger.
  const json::Value* fields = value.is_object() ? value.find("written_fields") : nullptr;
  if (fields && fields->is_null()) return configuration_changed();
  // As with the ledger, a sequence left out means that the row keeps none, while a null is refused
  // and not read as that.
  if (const json::Value* sequence = value.is_object() ? value.find("sequence") : nullptr; sequence && sequence->is_null())
    return configuration_changed();
  Completed completed = TOLO_TRY(json::decode_record(kCompleted, value));
  return CompletedRecord{std::move(completed.written_fields), std::move(completed.created_hosts), completed.sequence};
}

// Goes through the full record reader, so its null checks hold here as well, and a bad
// `created_hosts` or `sequence` fails the call even though only the ledger is wanted.
Result<std::optional<OwnedKeys>> completed_ledger_from_json(const json::Value& value) {
  return TOLO_TRY(completed_record_from_json(value)).written_fields;
}

Result<std::optional<CompletedBundle>> completed_bundle_from_json(const json::Value& value) {
  const json::Value* bundle = value.is_object() ? value.find("bundle") : nullptr;
  // Checked before decoding so that a null does not pass for a row that applied no bundle.
  if (bundle && bundle->is_null()) return configuration_changed();
  return TOLO_TRY(json::decode_record(kCompleted, value)).bundle;
}

json::Value context_to_json(const Context& context) { return json::encode_record(kContext, context); }

Result<std::optional<Stamp>> stamp_from_json(const json::Value& value) {
  // Null is handled ahead of the table, which describes a stamp that is present; any other value
  // must be a full stamp.
  if (value.is_null()) return std::optional<Stamp>();
  return std::optional<Stamp>(TOLO_TRY(json::decode_record(kStamp, value)));
}

Result<Observation> observation_from_json(const json::Value& value) { return json::decode_record(kObservation, value); }

Result<Applied> applied_from_json(const json::Value& value) { return json::decode_record(kApplied, value); }

Result<Context> context_from_json(const json::Value& value) { return json::decode_record(kContext, value); }

// Lets other records embed an observation without seeing kObservation, which is private to this
// file.
json::Value ObservationCodec::encode(const Observation& observation) {
  return json::encode_record(kObservation, observation);
}
// Returns the codec's own result type where observation_from_json gives a Result, because a member
// table calls it while decoding an enclosing record.
json::Decoded<Observation> ObservationCodec::decode(const json::Value& value) {
  return json::RecordCodec<kObservation>::decode(value);
}

// Content is deliberately not compared: stored observations carry none, so comparing it would make
// a recorded observation differ from a fresh one of an unchanged file. Equal digests and lengths
// in the stamps stand for the content.
bool observations_equal(const Observation& a, const Observation& b) { return a.parents == b.parents && a.file == b.file; }

}  // namespace tolo::forward
