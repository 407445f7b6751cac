/*
 * Turns the preparation and switch records into JSON and back through constant member tables, and
 * stores them in the prefix's record store under a kind and a command. The tables nest, so the
 * ones for file identity, expected member, binding and entry must be declared before the
 * preparation table that is built from them. Both writers check the key, encode, hold the size
 * against the kind's bound and only then write. The loader reads the row under the same key and
 * decodes it. The remaining helpers compare bindings and identify a temporary.
 */
#include "software/exposure/exposure_records.hpp"

#include <sys/stat.h>

#include "software/exposure/exposure_observation.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/record_json.hpp"

namespace tolo {

namespace {

using I = exposure::FileIdentity;
constexpr json::RecordMember<I> kFileIdentityMembers[] = {
    json::member<&I::device>("device", json::required),
    json::member<&I::inode>("inode", json::required),
    json::member<&I::mode>("mode", json::required),
};
constexpr json::RecordTable kFileIdentity{kFileIdentityMembers, software_record_rules()};

using X = exposure::Expected;
// mode is the one member not marked required, in step with its being the one optional field of the
// struct.
constexpr json::RecordMember<X> kExpectedMembers[] = {
    json::member<&X::length>("length", json::required),
    json::member<&X::content>("content", json::required),
    json::member<&X::link>("link", json::required),
    json::member<&X::mode>("mode"),
};
constexpr json::RecordTable kExpected{kExpectedMembers, software_record_rules()};

// "names" and "expected" hold one element per exposure member, in member
// order.
using EB = exposure::Binding;
// The length of "expected" is tied to kExposureMemberCount, so changing that count changes the
// stored form as well as the structs.
constexpr json::RecordMember<EB> kExposureBindingMembers[] = {
    json::member<&EB::root_identity, IdentityObjectCodec>("root_identity", json::required),
    json::member<&EB::bin_identity, IdentityObjectCodec>("bin_identity", json::required),
    json::member<&EB::predecessor_digest>("predecessor_digest", json::required),
    json::member<&EB::version>("version", json::required),
    json::member<&EB::member>("member", json::required),
    json::member<&EB::names>("names", json::required),
    json::member<&EB::expected, json::FixedArrayOf<json::RecordCodec<kExpected>, kExposureMemberCount>>(
        "expected", json::required),
};
constexpr json::RecordTable kExposureBinding{kExposureBindingMembers, software_record_rules()};

using EE = exposure::Entry;
constexpr json::RecordMember<EE> kExposureEntryMembers[] = {
    json::member<&EE::temporary>("temporary", json::required),
    json::member<&EE::identity, json::RecordCodec<kFileIdentity>>("identity"),
    json::member<&EE::sealed, StampCodec>("sealed"),
};
constexpr json::RecordTable kExposureEntry{kExposureEntryMembers, software_record_rules()};

using P = exposure::Record;
constexpr json::RecordMember<P> kPreparationMembers[] = {
    json::member<&P::schema_version>("schema_version", json::required),
    json::member<&P::binding, json::RecordCodec<kExposureBinding>>("binding", json::required),
    json::member<&P::entries, json::FixedArrayOf<json::RecordCodec<kExposureEntry>, kExposureMemberCount>>("entries",
                                                                                                  json::required),
};
constexpr json::RecordTable kPreparation{kPreparationMembers, software_record_rules()};

using W = SwitchRecord;
// "abandoned" has to stay last: six members precede it, matching the 6 given to kSwitch below, and
// an array can only leave out its tail.
constexpr json::RecordMember<W> kSwitchMembers[] = {
    json::member<&W::schema_version>("schema_version", json::required),
    json::member<&W::command>("command", json::required),
    json::member<&W::version>("version", json::required),
    json::member<&W::member>("member", json::required),
    json::member<&W::receipt_digest>("receipt_digest", json::required),
    json::member<&W::predecessor, SnapshotCodec>("predecessor", json::required),
    json::member<&W::abandoned, SnapshotCodec>("abandoned", json::omit_when_absent),
};
// The array form may leave "abandoned" out, as records written before it do.
constexpr json::RecordTable kSwitch{kSwitchMembers,
                                    software_record_rules(json::Forms::object_or_array, json::Unknown::refuse, 6)};

}  // namespace

// The predecessor digest is taken over this text, so any change in how a snapshot is encoded makes
// digests already recorded stop matching.
std::string encode_snapshot_json(const Snapshot& snapshot) {
  return software_record_text(SnapshotCodec::encode(snapshot));
}

std::string write_preparation_record_json(const exposure::Record& record) {
  return encode_software_record(kPreparation, record);
}

Result<exposure::Record> decode_preparation_record(std::string_view bytes) {
  return decode_software_record(kPreparation, bytes);
}

std::string write_switch_record_json(const SwitchRecord& record) { return encode_software_record(kSwitch, record); }

Result<SwitchRecord> decode_switch_record(std::string_view bytes) { return decode_software_record(kSwitch, bytes); }

// Only the command varies within this kind, so each command has a single preparation key, and
// load_preparation_record looks under the key write_preparation_record used.
RecordRef build_preparation_record_key(std::string_view command) {
  return RecordRef{RecordKind::preparation, std::string(command), ""};
}
RecordRef build_switch_record_key(std::string_view command) {
  return RecordRef{RecordKind::switch_record, std::string(command), ""};
}

Result<void> write_preparation_record(std::string_view prefix_path, int prefix_fd, int bin_fd, std::string_view command,
                                      const exposure::Record& record) {
  // One descriptor stands for both the prefix and the held prefix, as the caller has just one. The
  // proof comes before anything is written, so a journal never lands in a prefix other than the
  // one its binding names.
  TOLO_TRY_VOID(open_bound_directories(PrefixAt{prefix_path, prefix_fd}, record.binding.root_identity, record.binding.bin_identity,
                                       prefix_fd, bin_fd));
  const RecordRef key = build_preparation_record_key(command);
  // Called only for its failure; the value is dropped. A key that is refused ends the call before
  // the record is encoded.
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_preparation_record_json(record);
  // An oversized record is refused before the store is touched; one exactly at the bound still
  // passes.
  if (payload.size() > record_writer_bound(RecordKind::preparation)) return record_inconsistent();
  return write_software_record(prefix_fd, key, payload);
}

// Keeps three outcomes apart: no row gives none, a readable row its record, and a row that does
// not decode an error, so a broken journal is not mistaken for no journal.
Result<std::optional<exposure::Record>> load_preparation_record(int prefix, std::string_view command) {
  const StoredRecord stored = TOLO_TRY(read_software_record(prefix, build_preparation_record_key(command)));
  if (!stored.payload) return std::optional<exposure::Record>{};
  return std::optional<exposure::Record>(TOLO_TRY(decode_preparation_record(*stored.payload)));
}

// Unlike write_preparation_record, this takes a ready-made key and no bin handle and does not
// prove the directories, so the caller must already hold the intended prefix.
Result<void> write_switch_record(int prefix, const RecordRef& key, const SwitchRecord& record) {
  TOLO_TRY(software_record_key(key));
  const std::string payload = write_switch_record_json(record);
  if (payload.size() > record_writer_bound(RecordKind::switch_record)) return record_inconsistent();
  return write_software_record(prefix, key, payload);
}

// Arrays compare position by position, so the same names in another order are unequal.
bool member_names_equal(const exposure::Binding& a, const exposure::Binding& b) { return a.names == b.names; }

// Lists the fields of Expected by hand, so a field added there must be added here too. An absent
// mode equals only an absent mode: none and 0755 differ.
bool expected_members_equal(const exposure::Binding& a, const exposure::Binding& b) {
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const exposure::Expected& x = a.expected[k];
    const exposure::Expected& y = b.expected[k];
    if (x.length != y.length || x.link != y.link || x.content != y.content || x.mode != y.mode) return false;
  }
  return true;
}

Result<exposure::FileIdentity> temporary_file_identity(const struct stat& status) {
  // A second hard link would let the file be reached and changed under another name, so exactly
  // one link is demanded.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return record_inconsistent();
  // The mask drops the file type bits: a regular file's st_mode of 0100600 is recorded as 0600.
  // Device and inode are widened to the fixed sizes the record stores.
  return exposure::FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                                static_cast<std::uint32_t>(status.st_mode & 07777)};
}

}  // namespace tolo
