#pragma once
// The records a forward operation keeps beside its admission: what it saw of
// the target (an Observation: the ancestor directories and the stamp of one
// path) and what completion will write into the new provider state (Applied
// and the ledger), together the Context stored in the operation's row. Their
// JSON forms are fixed here by member tables; decoding is strict, and an
// equal pair of Observations is how a resumed operation proves the target
// unchanged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json/record_table.hpp"
#include "platform/json/value.hpp"
#include "storage/fs/file_observation.hpp"
#include "storage/target_file_limits.hpp"
#include "storage/fs/identity.hpp"

namespace tolo::forward {

// The facts of the applied setup and bundle that completion copies into the
// new provider state. An absent text is written as null.
struct Applied {
  std::optional<std::string> setup_id;
  std::optional<std::string> setup_definition_digest;
  std::optional<std::string> setup_version;
  std::optional<std::string> setup_version_passport_digest;
  std::vector<std::string> written_paths;
  std::optional<std::string> bundle_format;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> artifact_digest;
  std::vector<std::string> component_refs;
  bool operator==(const Applied&) const = default;
};

// Path -> owned top-level keys, ascending by the bytes of the path.
using OwnedKeys = std::map<std::string, std::vector<std::string>>;

// The contribution hosts an operation made where no file stood, each with
// the digest of what taking its owned keys out leaves of the image it wrote:
// path -> digest. A file that holds exactly that once its keys are out holds
// nothing of the user's, so a forward remove takes it away whole.
using CreatedHosts = std::map<std::string, std::string>;

struct Context {
  OwnedKeys written_fields;     // the ledger completion will write
  Observation ledger_before;    // "{control}/written-fields.json", relative to the target
  Observation state_before;     // the provider state file at the target root
  Applied applied;
  // Hosts nothing proved the keys of, whose values under those keys were
  // not what this provider wrote there: left as they stand, as the user's,
  // and named in the answer. Left out of the record when there are none.
  std::vector<std::string> left_as_users;
  // Hosts an earlier operation made where no file stood that this one still
  // contributes to, as the completed row it started from keeps them: carried
  // into its own completed row, so that a later remove still takes such a
  // host away whole. Left out of the record when there are none.
  CreatedHosts created_hosts;
  // A remove run with the provider state file lost beside a record of no
  // keys, where nothing proves what that state named: any file a forward
  // install wrote whole is left as it stands, and the answer says so and
  // names the road that takes such files out. Left out of the record when
  // false.
  bool whole_files_unproven = false;
};

// The bundle a completed install or replace applied, as its row keeps it:
// what names that bundle again in a plan-operation.
struct CompletedBundle {
  std::optional<std::string> bundle_format;
  std::optional<std::string> bundle_digest;
  std::optional<std::string> artifact_digest;
  bool operator==(const CompletedBundle&) const = default;
};

// What the row of a completed operation keeps of its Context: the ledger
// the operation left, {"written_fields":{path:[keys],...}}; when it applied
// a bundle, "bundle":{"bundle_format","bundle_digest","artifact_digest"};
// and, when it made any, the hosts it created, "created_hosts":{path:digest}
// (left out when none; a row without it made none that a remove may take
// away); and "sequence", the row's place among the store's completed rows,
// past how many had completed before it and every place they keep (added
// at completion, mark_operation_completed). Rows completed by earlier builds lack the last
// three. The change
// rows, and with them what the target held before, are gone by then; this
// is what lets a later operation tell a contribution host from a file the
// provider wrote whole when "written-fields.json" has been lost or changed,
// and a host the provider made from one the user had.
json::Value completed_context_to_json(const OwnedKeys& written_fields, const Applied& applied = {},
                                      const CreatedHosts& created_hosts = {});

// What a completed row keeps: the ledger, none for a row that keeps nothing
// (a cancellation, or a completion by a build that kept "{}" alone), and the
// hosts it created. A `written_fields` that is not a ledger,
// `created_hosts` that is not an object of texts, or a `sequence` that is
// not an unsigned integer, is the catch-all.
struct CompletedRecord {
  std::optional<OwnedKeys> written_fields;
  CreatedHosts created_hosts;
  std::optional<std::uint64_t> sequence;  // none in a row that keeps none
};
Result<CompletedRecord> completed_record_from_json(const json::Value& value);

// The ledger alone.
Result<std::optional<OwnedKeys>> completed_ledger_from_json(const json::Value& value);
// The bundle a completed row keeps; none when it keeps none.
Result<std::optional<CompletedBundle>> completed_bundle_from_json(const json::Value& value);

json::Value context_to_json(const Context& context);

// The readers. Each fails (with the forward catch-all, which the callers
// that need another answer replace) on a value that is not the record:
// another JSON type, a member the record does not define, a missing required
// member, a wrong member type or an integer out of its width. A missing
// optional member reads as null. A stamp is {"identity":[device, inode],
// "digest","length","mode"}; an observation {"parents":{path:[device,
// inode],...},"file":stamp or null} (the content is not part of it).
Result<std::optional<Stamp>> stamp_from_json(const json::Value& value);  // null gives none
Result<Observation> observation_from_json(const json::Value& value);
Result<Applied> applied_from_json(const json::Value& value);
Result<Context> context_from_json(const json::Value& value);

// An observation as a member of another record (a change's metadata).
struct ObservationCodec {
  static json::Value encode(const Observation& observation);
  static json::Decoded<Observation> decode(const json::Value& value);
};

// The rules of the forward engine's own records: read as an object or as an
// array of exactly its members' values unless `forms` says otherwise, every
// fault the catch-all.
constexpr json::Strict forward_record_rules(json::Forms forms = json::Forms::object_or_array) {
  return json::Strict{&forward_configuration_changed_error, forms};
}

// Same parents (keys and identities, nothing more or less) and the same file:
// both none, or equal identity, digest, length and mode.
bool observations_equal(const Observation& a, const Observation& b);

}  // namespace tolo::forward
