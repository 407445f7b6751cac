#pragma once
// Recovery's answer: the RecoveryResult object recover_configuration gives
// (what was moved aside, what record was rebuilt, the digests of a target
// whose journal was resolved), and the words of a refusal met after this
// run already moved something, so that it never says nothing was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "model/backup_ref.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"
#include "setup-core/src/apply/written_fields_rebuild.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

// What became of a damaged written-fields record: moved aside, and in its
// place the record rebuilt for the state standing now, unless that one owns
// nothing.
struct DamagedRecord {
  std::string target;  // as the answer shows it
  RebuiltWrittenFields rebuilt;
  std::optional<std::string> lost;  // why the record was found lost rather than damaged
  // For each unproven path, in order, the slot that holds it as it was
  // before the provider wrote into it, if any.
  std::vector<std::optional<std::string>> unproven_slots{};
  // The road that takes the keys out of those no slot holds, none when
  // every one has a slot.
  std::optional<std::string> forward_road{};
};

// The provider's records this run found damaged by what they hold (read
// whole, no record of their kind) and kept in the backup archive.
struct RecordDamage {
  bool journal = false;
  bool state = false;
  // The restore of the newest slot, with the change it was captured before:
  // once the state is gone, or once the journal is gone where the state
  // does not record that change as made.
  std::optional<std::string> road{};
  bool any() const { return journal || state; }
};

// The answer of a run that found no journal to resolve, or moved aside a
// prepared one whose slot is gone: what it moved aside, and a detail that
// says first the one change it made to what the target's changes read.
// `damaged`: the written-fields record moved aside and what took its
// place. `gone`: a
// prepared journal moved aside since the slot it names is gone, whose
// detail leads.
json::Value no_journal_result(const std::vector<SetAsideSlot>& moved, std::vector<SetAsideRecord> records,
                              const EngineRecovery& above, const std::optional<DamagedRecord>& damaged,
                              const std::optional<EngineRecovery>& gone = std::nullopt, bool wrong_types = false,
                              const RecordDamage& damage = {});

// The answer of a journal resolved: its phase, the slot a prepared change was
// undone from, the digests of the target as it now stands, and the slots
// moved aside with it.
// `detail`, when given, says where files recovery kept before putting the
// change back went.
json::Value recovered_result(std::string_view phase, const std::optional<BackupRef>& restored_from,
                             const DigestText& target_digest, const DigestText& identity_digest,
                             const std::vector<SetAsideSlot>& slots, const std::vector<SetAsideRecord>& records,
                             const std::optional<std::string>& detail = std::nullopt);

// What one run of recovery did before a refusal that followed, so that the
// refusal says what stands rather than that nothing was moved.
struct RecoverySteps {
  std::vector<std::string> done;
  void moved(const SetAsideRecord& record) {
    done.push_back(fmt::format("{} was moved aside to {}", lossy_utf8(record.path), lossy_utf8(record.moved_to)));
  }
  void moved(const std::vector<SetAsideSlot>& slots, std::string_view pool) {
    for (const auto& slot : slots)
      done.push_back(fmt::format("{} was moved aside to {}", lossy_utf8(join_path(pool, slot.name)),
                                 lossy_utf8(slot.moved_to)));
  }
};

// "recover-operation --target {shown} --json can be run again", as a way
// out joined by `joint`; `shown` is the target as the answer shows it.
Clause recover_again(std::string_view shown, std::string joint = "; ");

// The refusal `error` met after `steps`: what those did is said, in place
// of any word that nothing was, and that running recovery again goes on from
// there.
ProtocolError refused_after(ProtocolError error, const RecoverySteps& steps, std::string_view root);

}  // namespace tolo
