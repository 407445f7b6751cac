#pragma once
// Moving a prefix's exposure back (or forward) to another installed version,
// after proving that version's tree is still exactly what its receipt
// recorded. No tree is installed, downloaded or deleted; the prefix's writer
// lock is held throughout and a 'switch' record marks the rollback from
// before bin is touched until the new exposure has been verified.

#include <string>
#include <string_view>

#include "platform/errors.hpp"
#include "software/exposure/exposure_records.hpp"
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

}  // namespace tolo
