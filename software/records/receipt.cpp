/*
 * Turns receipts into JSON and back, keeps them in the software store, and compares directory
 * trees with them. A stored receipt is decoded and then validated against the prefix and the key
 * it was asked for, so a caller gets one whose entries and tree digest agree. Trees are compared
 * in two strengths: entry by entry, which tolerates recorded entries that are gone, or by identity
 * and whole digest, which does not.
 */
#include "software/records/receipt.hpp"

#include <sys/stat.h>

#include <algorithm>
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

using RE = receipt::Entry;
// These names and codecs shape the stored JSON and also the value that compute_receipt_digest
// hashes, so a change here affects both.
constexpr json::RecordMember<RE> kReceiptEntryMembers[] = {
    json::member<&RE::path>("path", json::required),
    json::member<&RE::kind, NameCodec<&receipt::entry_kind_text, &receipt::parse_entry_kind>>("kind", json::required),
    json::member<&RE::mode>("mode", json::required),
    json::member<&RE::payload>("payload", json::required),
};
constexpr json::RecordTable kReceiptEntry{kReceiptEntryMembers, software_record_rules()};

using Rc = Receipt;
constexpr json::RecordMember<Rc> kReceiptMembers[] = {
    json::member<&Rc::schema_version>("schema_version", json::required),
    json::member<&Rc::command>("command", json::required),
    json::member<&Rc::version>("version", json::required),
    json::member<&Rc::member>("member", json::required),
    json::member<&Rc::artifact_sha256>("artifact_sha256", json::required),
    json::member<&Rc::tree_digest>("tree_digest", json::required),
    json::member<&Rc::entries, json::ArrayOf<ReceiptEntryCodec>>("entries", json::required),
    json::member<&Rc::root_identity, IdentityObjectCodec>("root_identity", json::required),
    json::member<&Rc::tree_identity, IdentityObjectCodec>("tree_identity", json::required),
};
constexpr json::RecordTable kReceipt{kReceiptMembers, software_record_rules()};

}  // namespace

json::Value ReceiptEntryCodec::encode(const receipt::Entry& entry) { return json::encode_record(kReceiptEntry, entry); }
json::Decoded<receipt::Entry> ReceiptEntryCodec::decode(const json::Value& value) {
  return json::RecordCodec<kReceiptEntry>::decode(value);
}

json::Value ReceiptCodec::encode(const Receipt& receipt) { return json::encode_record(kReceipt, receipt); }
json::Decoded<Receipt> ReceiptCodec::decode(const json::Value& value) {
  return json::RecordCodec<kReceipt>::decode(value);
}

std::string write_receipt_json(const Receipt& receipt) { return encode_software_record(kReceipt, receipt); }

// Only decodes; the rules that need the prefix and the key are in validate_receipt.
Result<Receipt> load_receipt(std::string_view payload) { return decode_software_record(kReceipt, payload); }

Result<void> validate_receipt(const Receipt& receipt, int prefix, std::string_view command, std::string_view version) {
  if (receipt.schema_version != kReceiptSchemaVersion || receipt.command != command || receipt.version != version)
    return record_inconsistent();
  struct stat st {};
  if (::fstat(prefix, &st) != 0) return std::unexpected(software_record_error_from(errno_code(errno)));
  // A receipt belongs to the very directory it was written for, so one carried to another prefix
  // fails here, with an error of its own.
  if (identity_of(st) != receipt.root_identity) return fail_prefix_identity(prefix);
  if (!is_sha256_digest(receipt.artifact_sha256) || !is_sha256_digest(receipt.tree_digest) ||
      !is_plain_relative_path(receipt.member))
    return record_inconsistent();
  // Recomputes the digest from the entries, so that later checks may rely on either of the two.
  // The tree on disk is not read here.
  auto digest = digest_receipt_entries(receipt.entries);
  if (!digest || *digest != receipt.tree_digest) return record_inconsistent();
  return {};
}

// `receipt` must name the same command and version as the arguments: they form the key, and
// load_software_receipt refuses a receipt that differs from it.
Result<void> write_software_receipt(int prefix, std::string_view command, std::string_view version,
                                    const Receipt& receipt) {
  const RecordRef ref{RecordKind::receipt, std::string(command), std::string(version)};
  // Called for its verdict alone; a reference that gives no key stops the write.
  TOLO_TRY(software_record_key(ref));
  const std::string payload = write_receipt_json(receipt);
  if (payload.size() > record_writer_bound(RecordKind::receipt)) return record_inconsistent();
  return write_software_record(prefix, ref, payload);
}

Result<std::optional<Receipt>> load_software_receipt(int prefix, std::string_view command, std::string_view version) {
  if (!is_plain_name(command) || !is_plain_name(version)) return record_inconsistent();
  const StoredRecord stored =
      TOLO_TRY(read_software_record(prefix, RecordRef{RecordKind::receipt, std::string(command), std::string(version)}));
  // No stored payload gives none, while a payload that does not decode or validate is an error.
  if (!stored.payload) return std::optional<Receipt>{};
  Receipt receipt = TOLO_TRY(load_receipt(*stored.payload));
  TOLO_TRY_VOID(validate_receipt(receipt, prefix, command, version));
  return std::optional<Receipt>(std::move(receipt));
}

// Covers the whole receipt, identities included, where `tree_digest` covers the entries alone:
// equal trees in two prefixes share a tree digest but not this one.
Result<DigestText> compute_receipt_digest(const Receipt& receipt) {
  auto digest = domain_digest(domains::software_receipt, ReceiptCodec::encode(receipt));
  if (!digest) return record_inconsistent();
  return std::move(*digest);
}

// Every entry seen in the tree must be recorded with the same mode, kind and payload, but a
// recorded entry may be missing. With a and b recorded, a tree of a alone gives a; a tree of a and
// c gives none.
Result<std::optional<std::vector<receipt::Entry>>> observe_recorded_entries(int tree,
                                                                            std::span<const receipt::Entry> recorded) {
  // The digest itself is not used; the call refuses a recorded list that cannot be digested.
  if (!digest_receipt_entries(recorded)) return record_inconsistent();
  StageObservation seen = TOLO_TRY(check_stage_digest(tree));
  std::map<std::string_view, const receipt::Entry*> by_path;
  // Keys and pointers refer into `recorded`, not into `seen`, so moving the seen entries out at
  // the end leaves the map intact.
  for (const receipt::Entry& entry : recorded) by_path.emplace(entry.path, &entry);
  for (const receipt::Entry& entry : seen.entries) {
    auto found = by_path.find(entry.path);
    if (found == by_path.end()) return std::optional<std::vector<receipt::Entry>>{};
    const receipt::Entry& expected = *found->second;
    if (expected.mode != entry.mode || expected.kind != entry.kind || expected.payload != entry.payload)
      return std::optional<std::vector<receipt::Entry>>{};
  }
  return std::optional<std::vector<receipt::Entry>>(std::move(seen.entries));
}

// Turns a mismatch into an error. Success does not show that the tree is complete, since missing
// entries pass; tree_matches_receipt tests that.
Result<std::vector<receipt::Entry>> check_tree_against_entries(int tree, std::span<const receipt::Entry> recorded) {
  std::optional<std::vector<receipt::Entry>> seen = TOLO_TRY(observe_recorded_entries(tree, recorded));
  if (!seen) return record_inconsistent();
  return std::move(*seen);
}

// False means that the tree is a different one; failing to examine it is an error, so callers can
// tell the two apart.
Result<bool> tree_matches_receipt(const Receipt& receipt, int tree) {
  struct stat st {};
  if (::fstat(tree, &st) != 0) return std::unexpected(software_record_error_from(errno_code(errno)));
  // Tested before the digest, so a copy with equal contents in another directory is false without
  // its files being read.
  if (identity_of(st) != receipt.tree_identity) return false;
  return TOLO_TRY(digest_stage_tree(tree)) == receipt.tree_digest;
}

Result<DigestText> verify_tree_identity_and_digest(const Receipt& receipt, int tree) {
  if (!TOLO_TRY(tree_matches_receipt(receipt, tree))) return record_inconsistent();
  // The recorded digest equals the one just measured, so it stands for both.
  return receipt.tree_digest;
}

}  // namespace tolo
