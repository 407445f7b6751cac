#pragma once
// Settling what an earlier run of the same operation left recorded, before
// any new work. Everything that does not belong to the request is refused;
// the recorded installation is checked against itself, the request and the
// prefix, and nothing beyond the operation's own objects ("bin" and the
// version's tree) may have changed since admission. An installation whose
// new tree is not yet in place is rolled back (stage removed, displaced
// tree moved back, record deleted) so that the driver can start over from
// "bin" and the version's name as they stand; one whose new tree is in
// place is finished, "bin" made again where it is gone and a member put
// there since set aside. Every other mismatch is the software catch-all
// error and leaves everything in place.

#include <optional>
#include <string_view>

#include "platform/errors.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/records/installation_record.hpp"
#include "software/records/operation_records.hpp"

namespace tolo {

// The operation's outcome when it has ended (now or earlier), or none when
// the caller must run its driver: from the start, or, for an installation
// awaiting its tree again, to extract it and finish.
Result<std::optional<Outcome>> resume_recorded_software_steps(const SoftwarePrefix& prefix, const Intent& request);

// What resume_recorded_software_steps checks before its first change: the
// request's step records and the prefix outside what they work at, as its
// admission saw it. Changes nothing.
Result<void> check_recorded_steps_scope(const SoftwarePrefix& prefix, const Intent& request);

// The command's installation record, checked by every validity rule; none
// when the prefix, its store or the record is absent.
Result<std::optional<RecordedInstallation>> continue_installation(PrefixAt prefix, std::string_view command);

// What prepare_stage leaves of a recorded installation.
enum class StageState : std::uint8_t {
  rolled_back,  // nothing of it is left: the driver starts over
  ready,        // its new tree stands sealed in place, to be finished
  awaiting,     // its promoted tree, found changed, was set aside: the tree
                // is to be extracted again from the artifact (see
                // awaits_tree_again)
};

// Rolls an unfinished installation back, finds its new tree in place and
// ready to be finished, or sets a promoted tree that no longer matches its
// seal aside to be extracted again.
Result<StageState> prepare_stage(RecordedInstallation& installation);

// After the request's admitted operation was refused: an installation of it
// whose new tree is not yet in place is rolled back, and when nothing of the
// operation is left its admission is taken back (with the empty "bin" it
// made), so that the refusal leaves no pending operation behind. What cannot
// be settled this way (a new tree already in place, a removal under way, a
// prefix the operation created, anything that does not check out) stays
// recorded for the same plan to carry on. Failures here are dropped:
// the refusal is what the caller answers.
void settle_refused_operation(const SoftwarePrefix& prefix, const Intent& request);

}  // namespace tolo
