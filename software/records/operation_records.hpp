#pragma once
// The two blobs of an operation row of the software store: the intent (an
// operation::Record fixing what the operation was admitted to do and how the
// prefix looked then) and, once it ended, its Outcome. Their JSON forms, the
// rules their readers enforce, and the validation every producer and
// consumer applies. Every failure is the software catch-all error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

namespace operation {

// The identity of an operation: the plan's operation identifier and digest.
struct Binding {
  std::string id;
  std::string digest;

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace operation

enum class IntentKind : std::uint8_t { install, update, remove };

std::string_view intent_kind_text(IntentKind kind);

// What an operation does.
struct Intent {
  operation::Binding binding;
  std::string command;
  std::string version;
  IntentKind kind = IntentKind::install;

  friend bool operator==(const Intent&, const Intent&) = default;
};

namespace allocation {

// A prefix the operation creates: the directory holding it, the prefix's
// own name there, and the staging directory's name beside it.
struct Binding {
  Identity parent;
  std::string leaf;
  std::string stage;

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace allocation

// ".olvent-prefix-" and the 64 hex digits of the SHA-256 of the leaf.
std::string allocation_stage_name(std::string_view leaf);

namespace operation {

inline constexpr std::uint32_t kRecordSchemaVersion = 1;

// The intent blob, filled once at admission and never changed.
struct Record {
  std::uint32_t schema_version = kRecordSchemaVersion;
  Intent intent;
  Identity root_identity;
  std::string control;
  std::string member;
  bool bin_was_absent = false;
  std::string initial_digest;
  std::string outside_digest;
  std::optional<allocation::Binding> allocation;
  // The permission bits of the prefix directory and of its "bin" (none when
  // "bin" was absent) that both digests were taken with. Their later
  // comparisons take these in place of the bits as they are then, since
  // the owner may have to change them to let a refused write through; a
  // row written without them compares the bits as they are.
  std::optional<std::uint32_t> root_mode;
  std::optional<std::uint32_t> bin_mode;
  // What "bin" was at admission (none when absent, and in a row written
  // before it was kept): a stopped operation that meets "bin" replaced
  // since tells it from the one admitted by this, also when it withdraws
  // no exposure that would name it.
  std::optional<Identity> bin_identity;
  // The versions of the command that had a receipt at admission, ascending.
  // Both digests leave each one's tree out with everything below it: what
  // stands at that name is guarded by its receipt (a launch, rollback,
  // removal or install verifies the tree before trusting it, and install or
  // remove repairs or replaces one that no longer matches, or that was taken
  // away), so that an edit there (the agent updating itself in place), or
  // the tree deleted by hand, does not hold this operation up. A tree added
  // without a receipt still does. Empty, and left out, for a row that
  // compares the trees whole.
  std::vector<std::string> receipt_trees;
  // The outside digest with "bin" left out whole (none in a row written
  // before it was kept). A stopped operation compares the prefix with it:
  // in "bin" it works at its members alone, each its own, absent or set
  // aside, and "bin" gone it makes again; anything else there is someone's
  // and stays where it stands.
  std::optional<std::string> beyond_bin_digest;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace operation

// How an operation ended.
struct Outcome {
  enum class Kind : std::uint8_t { cancelled, installed, removed };
  Kind kind = Kind::cancelled;
  std::uint64_t files = 0;  // installed
  bool removed = false;     // removed
  // Where the operation moved what it found damaged, relative to the prefix
  // (installed, removed); none when it moved nothing.
  std::optional<std::string> set_aside;

  static Outcome cancelled() { return Outcome{}; }
  static Outcome installed(std::uint64_t files) { return Outcome{Kind::installed, files, false, std::nullopt}; }
  static Outcome removal(bool removed) { return Outcome{Kind::removed, 0, removed, std::nullopt}; }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The most bytes an intent or outcome blob may hold, written or loaded.
inline constexpr std::size_t kOperationBlobLimit = 32'768;
inline constexpr std::uint64_t kInstalledFilesLimit = 65'536;

// Compact JSON, members in declared order.
std::string write_operation_intent_json(const operation::Record& record);
std::string write_outcome_json(const Outcome& outcome);

// The readers: an object in any member order or an array of the values in
// member order; unknown, repeated or missing members refused (a missing
// allocation reads as null). An outcome is an object whose "kind" says which
// other member it holds; a cancelled one passes over any other member. The
// rules of validity are applied separately.
Result<operation::Record> decode_operation_record(std::string_view bytes);
Result<Outcome> decode_outcome(std::string_view bytes);

// An operation's binding as a member of a step record, {"id","digest"}.
struct OperationBindingCodec {
  static json::Value encode(const operation::Binding& binding);
  static json::Decoded<operation::Binding> decode(const json::Value& value);
};

// An identifier of 1 to 256 bytes without a character below U+0020 or from
// U+007F to U+009F, and a digest text.
Result<void> validate_operation_binding(const operation::Binding& binding);
Result<void> check_allocation_binding(const allocation::Binding& allocation);
Result<void> validate_operation_record(const operation::Record& record);
// cancelled pairs with update and remove, installed (1 to 65,536 files) with
// install and update, removed with remove.
Result<void> check_outcome_pairing(IntentKind kind, const Outcome& outcome);
bool operation_bindings_equal(const operation::Binding& a, const operation::Binding& b);

}  // namespace tolo
