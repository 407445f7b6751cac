/*
 * Maps operation records, their intents and allocations, and operation outcomes to and from JSON,
 * and checks the decoded values. Decoding and validation are separate steps: the tables settle
 * which members a value has, while the validate and check functions settle whether names, digests
 * and modes may be used together. An outcome is decoded in two passes because its kind selects the
 * table, and check_outcome_pairing then holds it against the kind of the intent. The checks work
 * on the values alone and do not touch the disk.
 */
#include "software/records/operation_records.hpp"

#include "platform/unicode.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/records/record_json.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/plain_names.hpp"

namespace tolo {

namespace {

// The inverse of intent_kind_text, so a new kind needs a line in both. Unknown text gives none,
// which keeps an unreadable kind from passing as an install.
std::optional<IntentKind> parse_intent_kind(std::string_view text) {
  if (text == "install") return IntentKind::install;
  if (text == "update") return IntentKind::update;
  if (text == "remove") return IntentKind::remove;
  return std::nullopt;
}

using OB = operation::Binding;
// One member list feeds two tables that differ only in the forms they accept, so a binding has the
// same members wherever it is stored.
constexpr json::RecordMember<OB> kBindingMembers[] = {
    json::member<&OB::id>("id", json::required),
    json::member<&OB::digest>("digest", json::required),
};
constexpr json::RecordTable kBinding{kBindingMembers, software_record_rules()};
// The binding inside an intent is always an object.
constexpr json::RecordTable kIntentBinding{kBindingMembers, software_record_rules(json::Forms::object)};

constexpr json::RecordMember<Intent> kIntentMembers[] = {
    json::member<&Intent::binding, json::RecordCodec<kIntentBinding>>("binding", json::required),
    json::member<&Intent::command>("command", json::required),
    json::member<&Intent::version>("version", json::required),
    json::member<&Intent::kind, NameCodec<&intent_kind_text, &parse_intent_kind>>("kind", json::required),
};
constexpr json::RecordTable kIntent{kIntentMembers, software_record_rules()};

using A = allocation::Binding;
constexpr json::RecordMember<A> kAllocationMembers[] = {
    json::member<&A::parent, IdentityObjectCodec>("parent", json::required),
    json::member<&A::leaf>("leaf", json::required),
    json::member<&A::stage>("stage", json::required),
};
constexpr json::RecordTable kAllocation{kAllocationMembers, software_record_rules()};

using OR = operation::Record;
// The order is part of the stored format, because array rows are read by position. Members after
// "allocation" came later and are left out when absent; a new one belongs after them.
constexpr json::RecordMember<OR> kOperationRecordMembers[] = {
    json::member<&OR::schema_version>("schema_version", json::required),
    json::member<&OR::intent, json::RecordCodec<kIntent>>("intent", json::required),
    json::member<&OR::root_identity, IdentityObjectCodec>("root_identity", json::required),
    json::member<&OR::control>("control", json::required),
    json::member<&OR::member>("member", json::required),
    json::member<&OR::bin_was_absent>("bin_was_absent", json::required),
    json::member<&OR::initial_digest>("initial_digest", json::required),
    json::member<&OR::outside_digest>("outside_digest", json::required),
    json::member<&OR::allocation, json::RecordCodec<kAllocation>>("allocation"),
    json::member<&OR::root_mode>("root_mode", json::omit_when_absent),
    json::member<&OR::bin_mode>("bin_mode", json::omit_when_absent),
    json::member<&OR::receipt_trees>("receipt_trees", json::omit_when_absent),
    json::member<&OR::bin_identity, IdentityObjectCodec>("bin_identity", json::omit_when_absent),
    json::member<&OR::beyond_bin_digest>("beyond_bin_digest", json::omit_when_absent),
};
// The array form of a row written before the modes holds nine values.
constexpr json::RecordTable kOperationRecord{kOperationRecordMembers,
                                    software_record_rules(json::Forms::object_or_array, json::Unknown::refuse, 9)};

// An outcome has one form per kind: "kind" first, then the kind's own
// member. A cancelled outcome has none and passes over whatever else it
// holds; the others hold exactly theirs.
std::string_view outcome_kind_text(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::cancelled: return "cancelled";
    case Outcome::Kind::installed: return "installed";
    case Outcome::Kind::removed: return "removed";
  }
  // Reached only by a value outside the enumeration; outcome_table falls back to the same kind, so
  // the text and the table still agree.
  return "cancelled";
}

std::optional<Outcome::Kind> parse_outcome_kind(std::string_view text) {
  if (text == "cancelled") return Outcome::Kind::cancelled;
  if (text == "installed") return Outcome::Kind::installed;
  if (text == "removed") return Outcome::Kind::removed;
  return std::nullopt;
}

using KindName = NameCodec<&outcome_kind_text, &parse_outcome_kind>;
constexpr json::RecordMember<Outcome> kKindOnlyMembers[] = {
    json::member<&Outcome::kind, KindName>("kind", json::required),
};
// Skipping unknown members lets this table read the kind out of an installed or removed outcome as
// well. decode_outcome depends on that: with a refusing table, its first pass would fail on
// "files" or "removed".
constexpr json::RecordTable kCancelled{kKindOnlyMembers,
                                       software_record_rules(json::Forms::object, json::Unknown::skip)};
constexpr json::RecordMember<Outcome> kInstalledMembers[] = {
    json::member<&Outcome::kind, KindName>("kind", json::required),
    json::member<&Outcome::files>("files", json::required),
    json::member<&Outcome::set_aside>("set_aside", json::omit_when_absent),
};
constexpr json::RecordTable kInstalled{kInstalledMembers, software_record_rules(json::Forms::object)};
constexpr json::RecordMember<Outcome> kRemovedMembers[] = {
    json::member<&Outcome::kind, KindName>("kind", json::required),
    json::member<&Outcome::removed>("removed", json::required),
    json::member<&Outcome::set_aside>("set_aside", json::omit_when_absent),
};
constexpr json::RecordTable kRemoved{kRemovedMembers, software_record_rules(json::Forms::object)};

// The tables have static storage, so the returned reference stays valid for any caller.
const json::RecordTable<Outcome, json::Strict>& outcome_table(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::installed: return kInstalled;
    case Outcome::Kind::removed: return kRemoved;
    case Outcome::Kind::cancelled: break;
  }
  return kCancelled;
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
  // The first seven characters are the "sha256:" in front of the digest. Hashing gives a stage
  // name of fixed length whatever the leaf's length, and the same leaf gives the same name again,
  // which check_allocation_binding relies on.
  return ".olvent-prefix-" + sha256_prefixed_hex(leaf).substr(7);
}

// Gives a JSON value rather than text, so that a binding can be nested, as the "operation" member
// of an installation record is.
json::Value OperationBindingCodec::encode(const operation::Binding& binding) {
  return json::encode_record(kBinding, binding);
}
json::Decoded<operation::Binding> OperationBindingCodec::decode(const json::Value& value) {
  return json::RecordCodec<kBinding>::decode(value);
}

// Encodes the whole record, of which the intent is one member, and does not validate it first.
std::string write_operation_intent_json(const operation::Record& record) {
  return encode_software_record(kOperationRecord, record);
}

std::string write_outcome_json(const Outcome& outcome) {
  // The kind picks the members written: a cancelled outcome stores its kind alone, even if files
  // or set_aside are filled in.
  return encode_software_record(outcome_table(outcome.kind), outcome);
}

Result<operation::Record> decode_operation_record(std::string_view bytes) {
  return decode_software_record(kOperationRecord, bytes);
}

// The bytes are parsed once and the value is read twice. For {"kind":"installed","files":3} the
// first pass yields only the kind, and the second reads the same value with the installed table
// and yields the 3 files.
Result<Outcome> decode_outcome(std::string_view bytes) {
  const json::Value value = TOLO_TRY(parse_software_record(bytes));
  // The kind alone first: it says which table reads the whole.
  const Outcome kind = TOLO_TRY(json::decode_record(kCancelled, value));
  return json::decode_record(outcome_table(kind.kind), value);
}

Result<void> validate_operation_binding(const operation::Binding& binding) {
  const std::string& id = binding.id;
  // The limit counts bytes, not characters. The encoding is checked before the loop below, which
  // steps through the text by code points.
  if (id.empty() || id.size() > 256 || !is_valid_utf8(id)) return record_inconsistent();
  // The loop has no step of its own: next_code_point moves pos past the character it returns.
  for (std::size_t pos = 0; pos < id.size();) {
    const char32_t cp = next_code_point(id, pos);
    // Refuses control characters: 0x1f and 0x7f to 0x9f fail, while a space (0x20) and 0xa0 pass.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return record_inconsistent();
  }
  if (!is_sha256_digest(binding.digest)) return record_inconsistent();
  return {};
}

Result<void> check_allocation_binding(const allocation::Binding& allocation) {
  // The stage name is derived from the leaf, so the stored one must equal the name computed again;
  // a row in which only one of them changed is refused.
  if (!is_plain_name(allocation.leaf) || allocation.stage != allocation_stage_name(allocation.leaf))
    return record_inconsistent();
  return {};
}

Result<void> validate_operation_record(const operation::Record& record) {
  TOLO_TRY_VOID(validate_operation_binding(record.intent.binding));
  if (!is_plain_name(record.intent.command) || !is_plain_name(record.intent.version)) return record_inconsistent();
  if (record.allocation) TOLO_TRY_VOID(check_allocation_binding(*record.allocation));
  // Only the current schema version passes, unlike an installation record, which may have either
  // of two.
  if (record.schema_version != operation::kRecordSchemaVersion) return record_inconsistent();
  const std::string& control = record.control;
  // The control name must be hidden and must not be ".olvent-software", a name the receipt trees
  // below may not use either.
  if (control.empty() || !is_plain_name(control) || !control.starts_with('.') || control == ".olvent-software")
    return record_inconsistent();
  if (!is_plain_relative_path(record.member)) return record_inconsistent();
  if (!is_sha256_digest(record.initial_digest) || !is_sha256_digest(record.outside_digest) ||
      (record.beyond_bin_digest && !is_sha256_digest(*record.beyond_bin_digest)))
    return record_inconsistent();
  // 07777 covers the permission bits with setuid, setgid and sticky, so 010000 is refused. The
  // optional fields form a chain: bin_identity needs bin_mode, and bin_mode needs root_mode.
  // Neither bin field may appear when "bin" was absent, since there was nothing to observe.
  if ((record.root_mode && *record.root_mode > 07777) || (record.bin_mode && *record.bin_mode > 07777) ||
      (record.bin_mode && (!record.root_mode || record.bin_was_absent)) ||
      (record.bin_identity && (!record.bin_mode || record.bin_was_absent)))
    return record_inconsistent();
  for (std::size_t k = 0; k < record.receipt_trees.size(); ++k) {
    const std::string& tree = record.receipt_trees[k];
    if (!is_plain_name(tree) || tree == control || tree == ".olvent-software" || tree == "bin" ||
        (k > 0 && record.receipt_trees[k - 1] >= tree))
      return record_inconsistent();
  }
  return {};
}

// An install can end only as installed, an update as installed or cancelled, and a remove as
// removed or cancelled. A pair that does not fit leaves the switch and reaches the failure at the
// end.
Result<void> check_outcome_pairing(IntentKind kind, const Outcome& outcome) {
  // Checked before the kinds are compared, so a bad directory name is refused even when the pair
  // itself fits.
  if (outcome.set_aside && !is_set_aside_directory(*outcome.set_aside)) return record_inconsistent();
  switch (outcome.kind) {
    case Outcome::Kind::cancelled:
      if (kind == IntentKind::update || kind == IntentKind::remove) return {};
      break;
    case Outcome::Kind::installed:
      // An installed outcome needs at least one file; 0 is refused, and the upper limit itself is
      // still accepted.
      if ((kind == IntentKind::install || kind == IntentKind::update) && outcome.files >= 1 &&
          outcome.files <= kInstalledFilesLimit)
        return {};
      break;
    case Outcome::Kind::removed:
      if (kind == IntentKind::remove) return {};
      break;
  }
  return record_inconsistent();
}

bool operation_bindings_equal(const operation::Binding& a, const operation::Binding& b) { return a == b; }

}  // namespace tolo
