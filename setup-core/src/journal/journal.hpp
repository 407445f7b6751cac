#pragma once
// The journal of a backup-path change: "journal.json" in the control
// directory. While it exists a change is in flight or unresolved. The apply
// publishes it (phase prepared, naming the slot captured just before) ahead
// of its first effect, marks it committed once the effects and the provider
// state are written, and clears it last; recovery reads it to decide what
// to undo. The forward engine publishes the same record without a slot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/written_fields/written_fields.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "platform/errors.hpp"
#include "storage/fs/file_failure.hpp"
#include "storage/fs/target.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

inline constexpr std::string_view kJournalName = "journal.json";
inline constexpr std::uint32_t kJournalSchema = 1;

enum class JournalPhase : std::uint8_t { prepared, committed };

// "prepared" or "committed".
std::string_view display_journal_phase(JournalPhase phase);

struct Journal {
  std::uint32_t schema_version = kJournalSchema;
  JournalPhase phase = JournalPhase::prepared;
  std::string operation_id;
  std::string operation;
  std::string plan_digest;
  std::string target_precondition_digest;
  std::optional<std::string> backup_ref;    // the slot captured before the change
  std::optional<std::string> target_scope;  // "project" or "user_root" when scoped
  // What recovery needs beyond the slot to put the target back exactly,
  // written by the backup-path apply before its first effect; absent in
  // journals written before these members existed and in the forward
  // engine's. The paths the effect was about to create where nothing stood
  // (each the topmost missing component), and the written-fields record as
  // it stood before the change (empty: there was none): its keys in
  // "written_fields", as older builds read it, and what it kept of the
  // user's in "written_fields_kept" beside it.
  std::optional<std::vector<std::string>> created_paths;
  std::optional<WrittenFields> written_fields;
  // True when the change moves the predecessor's stamp from the target root
  // into the control directory's "adopted": the slot does not hold the
  // stamp, so recovery moves it back. Absent for every other change.
  std::optional<bool> moves_predecessor_stamp;
  // The restore source slot this change holds while it reads from it, when
  // the change placed that hold itself: whoever resolves the change, the
  // change or recovery, releases it, so no slot stays held that nobody
  // chose to hold. Absent for every other change and in older journals.
  std::optional<std::string> holds_restore_source;
  // What stood at each path the change may write over or remove, as the
  // target's digest over that path alone (digest_directory_tree), for the
  // paths that stood: what tells, once the slot is gone, which of them
  // still hold their old content. Absent in older journals and the forward
  // engine's.
  std::optional<std::map<std::string, std::string>> prior_contents;

  bool operator==(const Journal&) const = default;
};

// The journal's JSON object, members in declaration order, `backup_ref`
// always present (null when none), `target_scope`, `created_paths`,
// `written_fields` (with "written_fields_kept"), `moves_predecessor_stamp`,
// `holds_restore_source` and `prior_contents` only when set. The file holds its canonical JSON.
json::Value journal_to_json(const Journal& journal);

// The journal read from its JSON value by the table journal_to_json writes
// with: an object (members it does not define are skipped) or an array of
// the values; the fault placed for decode_text.
json::Decoded<Journal> journal_from_json(const json::Value& value);

// The control directory of `target`, opened from the target's root down
// without following a link, for the caller to hold for as long as it reads
// and writes the journal beneath it: a control directory renamed away or
// replaced after this is never reached by its path again. None when no
// control directory (or no target) stands there. A failed open is what
// read_journal gives for the journal beneath it: storage_link_error for a
// link on the way, else "cannot open {journal}: {system error}; once it can
// be opened, the command can be run again".
Result<std::optional<UniqueFd>> hold_control_directory(const ResolvedTarget& target);
// The same with the root it was opened beneath (none when no target
// stands; then no control directory either).
struct HeldControlDirectory {
  std::optional<UniqueFd> root;
  std::optional<UniqueFd> control;
};
Result<HeldControlDirectory> hold_control_directory_with_root(const ResolvedTarget& target);

// The journal is written only beneath the control directory held open at
// `control_fd`; `control_directory` only names it.
//
// Replaces "journal.json" there atomically with the journal's canonical
// JSON.
Result<void> write_journal_at(const Journal& journal, int control_fd, std::string_view control_directory);

// Publishes the journal in phase prepared; recovery_required "a journal is
// already published; only recovery may resolve it" when anything stands at
// the journal's name (a link too), and "cannot look for {path}: {system
// error}; once it can be looked for, the command can be run again" when the
// look fails; nothing written then.
Result<Journal> publish_journal_at(Journal journal, int control_fd, std::string_view control_directory);

// Rewrites the published journal in phase committed.
Result<Journal> commit_journal_at(Journal journal, int control_fd, std::string_view control_directory);

// The largest journal read back: the bound of the system's own stored
// texts, far above the few hundred bytes a journal usually holds.
inline constexpr std::size_t kMaxJournalBytes = 8'388'608;

// None when no journal is published. Every other failure is
// recovery_required, since an unreadable journal still means a change may be
// unresolved: "cannot open {}: {system error}; once it can be opened, the
// command can be run again" (whether one stands there is not known), "a
// journal exists at {} but cannot be read: {cause}", "... but does not
// parse", "journal schema {} is not the {} this build writes", "journal
// backup reference {} is not valid" (also for `holds_restore_source`). A
// link in the journal's place is linked_record_error, since recovery moves
// it aside; a link on the way to it is storage_link_error. Members of other
// names are ignored; `target_scope` is returned unchecked.
Result<std::optional<Journal>> read_journal(std::string_view control_directory);

// read_journal of the journal in the control directory held open at
// `control_fd`, opened beneath that descriptor without following a link, so
// that a control directory renamed away or replaced since it was opened is
// never reached by its path again; `control_directory` only names it. A
// link in the journal's place is linked_record_error; any other failed open
// is "cannot open ..." as above. A `control_fd` below zero is the none
// hold_control_directory gives: no control directory, so no journal.
Result<std::optional<Journal>> read_journal_at(int control_fd, std::string_view control_directory);

// recovery_required "{} is a symbolic link, and the provider's own storage
// is never reached through one; run recover-operation --target {target}
// --json to move it aside": one of the provider's own records (the journal,
// the provider state file) of the target at `target_root` is a link, which
// no command follows and recovery moves aside.
ProviderError linked_record_error(std::string_view path, std::string_view target_root);

// Beside a prepared journal of the backup path: the notes of the files the
// change's effect placed (storage/atomic/placed_files.hpp), which tell its
// own bytes from those written after it. Absent in older targets and the
// forward engine's; removed before the journal is cleared or moved aside.
inline constexpr std::string_view kPlacedNotesName = "journal.placed";
std::string placed_notes_path(std::string_view control_directory);

// Removes the notes and flushes the control directory, missing notes
// counting as removed; state_unavailable "cannot remove {}: {}".
Result<void> clear_placed_notes(std::string_view control_directory);
Result<void> clear_placed_notes_at(int control_fd, std::string_view control_directory);

// Removes the journal and flushes the control directory, a missing journal
// counting as cleared; state_unavailable "cannot clear {}: {}" when the
// removal fails, "cannot flush directory {}: {}" when the flush does (the journal is
// gone then, but may come back after a crash).
Result<void> clear_journal(std::string_view control_directory);
// The same beneath the control directory held open at `control_fd`.
Result<void> clear_journal_at(int control_fd, std::string_view control_directory);

}  // namespace tolo
