#pragma once
// Resolving the journal an interrupted backup-path apply left: a committed
// one confirmed against the provider state the apply wrote, a prepared one
// undone from its slot (prepared_change_undo.hpp), one whose slot is proven
// gone moved aside; each cleared only once what it stood for is resolved,
// so that a failure on the way leaves it to be resolved again.

#include <optional>
#include <string>
#include <vector>

#include "backups/incomplete_slots.hpp"
#include "backups/pool_location.hpp"
#include "backups/restore_source.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "platform/json/value.hpp"
#include "setup-core/src/apply/journal_recovery.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// The scope the journal's change was bound to, none for the whole target;
// one that does not parse is refused, as nothing can be undone within it.
ProtocolResult<std::optional<TargetScope>> journal_scope(const Journal& journal);

// A committed journal: the provider state proven the one its change wrote
// (verify_committed_configuration), unreadable slots set aside, the journal
// cleared, and the answer given with the target's digests.
ProtocolResult<json::Value> confirm_committed(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                              const Journal& journal, std::optional<TargetScope> scope,
                                              const std::vector<std::string>& written,
                                              const std::vector<SetAsideRecord>& records);

// A prepared journal whose slot stands: the change put back from it, the
// target's digests measured while the journal still stands, then it
// cleared; `kept` are the files edited over the change kept first, which
// the answer's detail names.
ProtocolResult<json::Value> undo_prepared(const HarnessDescriptor& descriptor, const PoolLocation& location,
                                          const Journal& journal, std::optional<TargetScope> scope,
                                          const std::vector<SetAsideRecord>& records,
                                          const std::vector<SetAsideRecord>& kept);

// The prepared `journal` names a slot: none while that slot stands
// completed, so that it is undone from it; its standing when it is proven
// gone (the pool's listing lacks its name, or its record read
// proves it damaged, which moves it aside as any such slot), as the target
// can then no longer be put back. A slot that cannot be seen, or something
// else at its name, is refused, the refusal's own words first, then what
// stands there and what puts it right; nothing is moved.
ProtocolResult<std::optional<SlotStanding>> gone_journaled_slot(const HarnessDescriptor& descriptor,
                                                                const PoolLocation& location,
                                                                const Journal& journal);

// The prepared `journal` whose slot is gone: what stands at each of its
// paths is looked at first, for the answer; the staging files the change
// left beside them are kept in the pool's quarantine; the hold the change
// placed is released, as resolving it would; and the journal is moved into
// the quarantine last and made durable there. Nothing else is touched.
ProtocolResult<EngineRecovery> set_aside_journal_of_gone_slot(const HarnessDescriptor& descriptor,
                                                              const PoolLocation& location, const Journal& journal,
                                                              const SlotStanding& slot);

// The provider state must record this provider, harness and target, the
// journal's operation, plan digest and backup slot, the native ownership of
// the journal's scope and a managed scope equal to it; any difference:
// recovery_required "the committed configuration result differs from its
// recorded operation; the journal was preserved". The result is the target
// identity digest measured now over `written_paths`, which differs from the
// recorded one when the target was edited after the commit.
ProtocolResult<DigestText> verify_committed_configuration(const HarnessDescriptor& descriptor,
                                                          const ResolvedTarget& target, const Journal& journal,
                                                          std::optional<TargetScope> scope,
                                                          const std::vector<std::string>& written_paths);

}  // namespace tolo
