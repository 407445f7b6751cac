#pragma once
// Switching the prefix's exposure to another version in a way that survives
// a crash at any instant. Each of the three members is first built as a
// temporary sibling inside bin, read back and sealed (its stamp recorded in
// the command's 'preparation' row), and only then renamed over the member,
// one member at a time, bin synced after each rename. Every step is recorded
// before it is taken, so a repeated request resumes an interrupted switch,
// and a different request is refused while one is pending. Every refusal is
// the software catch-all error; nothing is undone on failure.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/exposure/exposure_members.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/exposure_records.hpp"
#include "software/records/installation_record.hpp"

namespace tolo {

// Makes `bin_member_path` (<prefix>/bin/<command>) run `executable_path`
// (<prefix>/<version>/<member>), the exposure being expected to be exactly
// `predecessor` unless a switch to the same target is already recorded.
// Succeeds at once, writing nothing, when the members already are the
// requested ones. `stamps` says whether the predecessor may be an exposure
// found damaged, some of its members missing.
//
// `set_aside`, when given, takes what stands at a member's name that is
// neither the predecessor's member, nor one a pending switch toward this
// version sealed, nor the member this switch makes (someone's, put there
// since a stop): it moves it out of bin (its name given) before the switch.
using MemberSetAside = std::function<Result<void>(int bin, std::string_view name)>;
Result<void> expose_command(PrefixAt prefix, std::string_view executable_path, std::string_view bin_member_path,
                            std::string_view version, std::string_view command, const Snapshot& predecessor,
                            SnapshotStamps stamps = SnapshotStamps::whole, const MemberSetAside* set_aside = nullptr);

// expose_command for a recorded installation: its version's executable, its
// command, and the exposure it recorded before the change (without the file
// it set aside from bin/<command>).
Result<void> expose_installed_command(const RecordedInstallation& installation);

// The names an installation may have left in the prefix: its stage and
// quarantine, and "bin/<temporary>" for each temporary of a pending switch
// toward its version (which only a promoted installation may have).
Result<std::vector<std::string>> list_pending_exposure_temporaries(const RecordedInstallation& installation);

// Takes away a switch recorded in `record` that is not to be finished (its
// version is not to be exposed): each of its temporaries that still stands
// as the switch made it is removed, then its row is deleted. A member it
// already moved into place stays; anything else at a temporary's name is
// left where it stands, being no proof of the switch's.
Result<void> withdraw_exposure_switch(PrefixAt prefix, std::string_view command,
                                      const exposure::Record& record);

// The expectation of the link member: its target text (the path, which must
// be UTF-8), its length, a link, no mode.
Result<exposure::Expected> expected_link_entry(std::string_view path);

}  // namespace tolo
