/*
 * Encodes, decodes, stores and checks the row that tracks a running installation. One member table
 * drives both encoding and decoding, so the two cannot drift apart. Decoding does not compare the
 * fields with each other or with the disk; check_installation_record does that and belongs between
 * decoding a stored row and acting on it. Writing rechecks the prefix and the operation but does
 * not run those validity rules. The small predicates derive their answers from the record's
 * fields, so nothing about them is stored twice.
 */
#include "software/records/installation_record.hpp"

#include <fmt/format.h>

#include "software/exposure/exposure_observation.hpp"
#include "software/observation/tree_observation.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/receipt.hpp"
#include "software/records/record_json.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

// The inverse of phase_text: a new phase needs a line in both, or its rows are written but cannot
// be read back. Unknown text gives none rather than a default phase.
std::optional<installation::Phase> parse_installation_phase(std::string_view text) {
  using installation::Phase;
  if (text == "preparing") return Phase::preparing;
  if (text == "extracting") return Phase::extracting;
  if (text == "promoting") return Phase::promoting;
  if (text == "promoted") return Phase::promoted;
  return std::nullopt;
}

using C = installation::ChangedTree;
constexpr json::RecordMember<C> kChangedTreeMembers[] = {
    json::member<&C::stage>("stage", json::required),
    json::member<&C::identity, IdentityObjectCodec>("identity", json::required),
};
constexpr json::RecordTable kChangedTree{kChangedTreeMembers, software_record_rules(json::Forms::object)};

// Older builds wrote the record without "operation" and "files": its array
// form may end before them. The members a repair adds are left out when they
// do not apply, so that a record without them reads in older builds too.
using IR = installation::Record;
// The array form is read by position, so the order here is part of the stored format. A new member
// goes at the end; one put in between would shift the values of existing rows.
constexpr json::RecordMember<IR> kInstallationMembers[] = {
    json::member<&IR::schema_version>("schema_version", json::required),
    json::member<&IR::command>("command", json::required),
    json::member<&IR::version>("version", json::required),
    json::member<&IR::member>("member", json::required),
    json::member<&IR::stage>("stage", json::required),
    json::member<&IR::quarantine>("quarantine", json::required),
    json::member<&IR::root_identity, IdentityObjectCodec>("root_identity", json::required),
    json::member<&IR::stage_identity, IdentityObjectCodec>("stage_identity"),
    json::member<&IR::previous_identity, IdentityObjectCodec>("previous_identity"),
    json::member<&IR::previous_digest>("previous_digest"),
    json::member<&IR::previous_entries, json::ArrayOf<ReceiptEntryCodec>>("previous_entries"),
    json::member<&IR::legacy>("legacy", json::required),
    json::member<&IR::artifact_sha256>("artifact_sha256", json::required),
    json::member<&IR::sealed_digest>("sealed_digest"),
    json::member<&IR::phase, NameCodec<&installation::phase_text, &parse_installation_phase>>("phase", json::required),
    json::member<&IR::launch, SnapshotCodec>("launch", json::required),
    json::member<&IR::operation, OperationBindingCodec>("operation"),
    json::member<&IR::files>("files"),
    json::member<&IR::previous_damaged>("previous_damaged", json::omit_when_absent),
    json::member<&IR::launch_damaged>("launch_damaged", json::omit_when_absent),
    json::member<&IR::changed_tree, json::RecordCodec<kChangedTree>>("changed_tree", json::omit_when_absent),
};
// The first sixteen members, up to "launch", are the least an array may hold, which is what lets
// the older form stop before "operation" and "files".
constexpr json::RecordTable kInstallationRecord{kInstallationMembers,
                                    software_record_rules(json::Forms::object_or_array, json::Unknown::refuse, 16)};

}  // namespace

namespace installation {

std::string_view phase_text(Phase phase) {
  switch (phase) {
    case Phase::preparing: return "preparing";
    case Phase::extracting: return "extracting";
    case Phase::promoting: return "promoting";
    case Phase::promoted: return "promoted";
  }
  // Reached only by a value outside the enumeration.
  return "preparing";
}

}  // namespace installation

std::string write_installation_record_json(const installation::Record& record) {
  return encode_software_record(kInstallationRecord, record);
}

Result<installation::Record> decode_installation_record(std::string_view payload) {
  return decode_software_record(kInstallationRecord, payload);
}

Result<void> write_installation_record(const RecordedInstallation& installation) {
  const installation::Record& record = installation.record;
  // Comes before anything is written, so a prefix that was replaced, or an operation that is no
  // longer the active one, does not receive the row.
  TOLO_TRY_VOID(recheck_prefix_and_operation(installation.prefix_path, installation.prefix.get(), record.root_identity,
                                             record.operation));
  const RecordRef key = installation_record_key(record.command);
  // Only the failure matters here: a command that cannot form a key ends the write.
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_installation_record_json(record);
  // Measured on the encoded text, so a record grown too large, for instance by many previous
  // entries, fails here and the stored row stays as it was.
  if (payload.size() > record_writer_bound(RecordKind::installation)) return record_inconsistent();
  return write_software_record(installation.prefix.get(), key, payload);
}

SnapshotStamps launch_stamps(const installation::Record& record) {
  return stamps_of(record.launch_damaged);
}

// Both parts are needed: a foreign member counts only when the exposure was recorded as damaged.
bool sets_members_aside(const installation::Record& record) {
  return record.launch_damaged && holds_foreign_member(record.launch);
}

// Turns false once the new stage is recorded by identity, although changed_tree stays in the
// record.
bool awaits_tree_again(const installation::Record& record) {
  return record.changed_tree && !record.stage_identity;
}

// The dash after the command belongs to the start even without a token: ".incoming-foo-" does not
// match a stage of "foobar".
std::string installation_stage_name(std::string_view command, std::string_view token) {
  return fmt::format(".incoming-{}-{}", command, token);
}

// A changed stage ".incoming-foo-7" with version "1.2" gives "incoming-foo-7/1.2".
std::string changed_tree_path(const installation::Record& record) {
  std::string_view stage = record.changed_tree ? std::string_view(record.changed_tree->stage) : "";
  if (stage.starts_with('.')) stage.remove_prefix(1);
  return join_path(stage, record.version);
}

std::optional<std::string> installation_set_aside(const installation::Record& record) {
  // Any one of the three reasons is enough; they share one directory, named from the quarantine.
  if (!record.previous_damaged && !sets_members_aside(record) && !record.changed_tree) return std::nullopt;
  return set_aside_directory(record.quarantine);
}

// Rules on the record's own fields come first, then the identity of the open prefix, then the
// digest of the previous entries and the snapshot. Later steps rely on earlier ones, as the digest
// comparison relies on both previous fields being present.
Result<void> check_installation_record(const RecordedInstallation& installation, std::string_view command) {
  using installation::Phase;
  const installation::Record& r = installation.record;
  if (r.schema_version != 4 && r.schema_version != 5) return record_inconsistent();
  if (r.schema_version == 4 && (r.operation || r.files)) return record_inconsistent();
  if (r.files && (*r.files < 1 || *r.files > kInstalledFilesLimit)) return record_inconsistent();
  // The file count may still be missing while preparing or extracting, but not from promotion on.
  // A record without an operation may lack it in any phase.
  if (!r.files && r.operation && (r.phase == Phase::promoting || r.phase == Phase::promoted)) return record_inconsistent();
  // A changed promoted tree set aside leaves the installation promoted and
  // waiting for a new stage, which is unrecorded until it is made.
  if (r.changed_tree) {
    // The set-aside stage must carry this command's start and differ from `stage`, which by then
    // names the replacement; equal names would make the two trees indistinguishable.
    if (r.phase != Phase::promoted || !r.operation || !r.sealed_digest || !is_plain_name(r.changed_tree->stage) ||
        !r.changed_tree->stage.starts_with(installation_stage_name(r.command)) || r.changed_tree->stage == r.stage)
      return record_inconsistent();
  } else if (r.stage_identity.has_value() == (r.phase == Phase::preparing)) {
    return record_inconsistent();
  }
  if (r.command != command || !is_sha256_digest(r.artifact_sha256)) return record_inconsistent();
  const bool previous = r.previous_identity.has_value();
  // The identity, digest and entries of the previous tree are present together or not at all.
  if (r.previous_digest.has_value() != previous || r.previous_entries.has_value() != previous) return record_inconsistent();
  if (r.previous_digest && !is_sha256_digest(*r.previous_digest)) return record_inconsistent();
  // Both flags describe a previous tree, so neither can hold without one.
  if (!previous && (r.legacy || r.previous_damaged)) return record_inconsistent();
  if (r.legacy && r.previous_damaged) return record_inconsistent();
  if (!is_plain_name(r.version) || !is_plain_name(r.stage) || !is_plain_name(r.quarantine)) return record_inconsistent();
  // Ties both directory names to the command, beyond their being plain names.
  if (!r.stage.starts_with(installation_stage_name(r.command)) || !r.quarantine.starts_with(".replaced-" + r.command + "-"))
    return record_inconsistent();
  if (!is_plain_relative_path(r.member)) return record_inconsistent();
  if (TOLO_TRY(stat_identity(installation.prefix.get())) != r.root_identity)
    return fail_prefix_identity(installation.prefix.get());
  if (r.previous_entries) {
    // Recomputed so that the entries and their stored digest cannot disagree; a digest that cannot
    // be computed counts as a mismatch.
    auto digest = digest_receipt_entries(*r.previous_entries);
    if (!digest || *digest != *r.previous_digest) return record_inconsistent();
  }
  // A "bin" deleted, or made again, since a stop is the resume's to judge
  // (it makes it again and switches afresh); the snapshot itself must still
  // be well formed for the prefix.
  std::optional<UniqueFd> bin = TOLO_TRY(open_entry_if_present(installation.prefix.get(), "bin"));
  if (bin) {
    Snapshot launch = r.launch;
    // The copy takes the identity of the "bin" found now, so one that was made again does not fail
    // on identity alone. The record itself keeps the old identity, and with no "bin" the snapshot
    // is not checked.
    launch.bin_identity = TOLO_TRY(stat_identity(bin->get()));
    TOLO_TRY_VOID(verify_exposure_snapshot(launch, installation.at(), command, launch_stamps(r)));
  }
  if (r.operation) TOLO_TRY_VOID(validate_operation_binding(*r.operation));
  return {};
}

}  // namespace tolo
