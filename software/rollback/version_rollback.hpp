#pragma once
// Moving a prefix's exposure back (or forward) to another installed version,
// after proving that version's tree is still exactly what its receipt
// recorded. No tree is installed, downloaded or deleted; the prefix's writer
// lock is held throughout and a 'switch' record marks the rollback from
// before bin is touched until the new exposure has been verified. A
// rollback that stopped is finished by the same rollback, or, once its
// version's tree no longer matches its receipt, ended by the next rollback
// or plan without exposing that tree.

#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "software/exposure/exposure_records.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

// The version a rollback moves to: the prefix as typed, its held directory,
// and the switch record (command, version, the receipt's member and digest,
// the exposure observed before the switch).
struct VerifiedVersion {
  std::string prefix;
  UniqueFd prefix_fd;
  SwitchRecord record;
};

// The held prefix is still the one at the path, the predecessor snapshot is
// well formed, the receipt still has the recorded digest and member, and the
// version tree still has the receipt's identity and stage digest. A tree
// that does not, met before the rollback's switch record exists, is refused
// naming the tree and the install that repairs it.
Result<void> verify_version_receipt(const VerifiedVersion& version);

// <prefix>/bin/<command>.
std::string build_bin_command_path(const VerifiedVersion& version);

// Verifies, switches the exposure to the version's executable, verifies
// again, deletes the switch record and syncs the prefix.
Result<void> rollback_to_version(VerifiedVersion version);

// True when nothing is pending in the prefix's store but the command's
// switch record and the exposure preparation it may have left.
Result<bool> only_rollback_pending(int prefix, std::string_view command);

// The command's switch record left by a rollback that stopped; none without
// one.
Result<std::optional<SwitchRecord>> load_switch_record(int prefix, std::string_view command);

// The refusal of a rollback to `version`, whose tree under `prefix` no
// longer matches its receipt (`absent`: is no longer there), naming the
// install that repairs it.
ProviderError unmatched_tree_error(std::string_view prefix, std::string_view version, bool absent);

// Whether the command's rollback stopped before it ended and is not to be
// finished: nothing else is pending, and the tree of the version it was to
// expose no longer matches its receipt (gone, or changed since: a program
// still running in it wrote there), or an earlier run began ending it.
Result<bool> rollback_to_end(int prefix, std::string_view command);

// What end_stopped_rollback ended: the version the rollback was to expose,
// and the refusal a rollback to it now meets (none once its tree matches
// its receipt again).
struct EndedRollback {
  std::string version;
  std::optional<ProviderError> refusal;
};

// Ends such a rollback without exposing that tree. bin as it stands is
// recorded in the switch record first; the stopped switch's temporaries
// are taken away; the version the rollback moved away from is exposed
// again when its tree still matches its receipt and nothing of someone
// else's stands in bin (else bin is left as it stands, for an install to
// repair); then the switch record is deleted. Each step is recorded or
// seen done, so a run stopped anywhere in it is taken up again by the next.
// None when no such rollback stands.
Result<std::optional<EndedRollback>> end_stopped_rollback(PrefixAt prefix, std::string_view command);

}  // namespace tolo
