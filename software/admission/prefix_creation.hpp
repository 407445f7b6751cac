#pragma once
// Creating a prefix that does not exist yet without ever showing a
// half-made prefix under its final name. The operation is admitted inside a
// staging directory beside the future prefix (mode 0700, named after the
// prefix's own name), whose store records it as active together with an
// allocation naming the parent, the final name and the staging name; then
// one rename that refuses to replace anything gives the staging directory
// the prefix's name. Every step is recognised by the state it leaves, so an
// interrupted creation is continued by the next apply of the same plan.

#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "software/admission/operation_admission.hpp"
#include "software/admission/prefix_lock.hpp"
#include "software/records/operation_records.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

struct PrefixCreation {
  std::string prefix_path;
  std::string staging_path;
  allocation::Binding allocation;
  UniqueFd parent;  // path-only, opened once
};

// The prefix must be absolute, end in a plain UTF-8 name and have a parent
// that can be opened.
Result<PrefixCreation> begin_prefix_creation(std::string_view prefix_path);

// The allocation still describes the path, the parent is still the held one
// and nothing stands at the prefix's name.
Result<void> check_prefix_still_absent(const PrefixCreation& creation);

// The staging directory, none when it does not exist; it must be ours
// (0700, owned by this user) and hold nothing but its store.
Result<std::optional<UniqueFd>> open_staging_directory(const PrefixCreation& creation);

// Creates (or re-uses) the staging directory and locks it as a prefix.
Result<SoftwarePrefix> create_and_lock_staging_directory(const PrefixCreation& creation);

// Admits the operation into the empty staging store, with the allocation.
Result<void> admit_staged_operation(const PrefixCreation& creation, const SoftwarePrefix& staging, const Intent& intent,
                                    const AgentRelease& release);

// Renames the staging directory to the prefix (never replacing anything);
// `locked`, the staging directory's lock and store, stays held throughout
// and names the prefix from then on. Gives the operation's row.
Result<SoftwareOperationRow> publish_staged_prefix(const PrefixCreation& creation, SoftwarePrefix& locked,
                                                   const Intent& intent);

// renameat2 with RENAME_NOREPLACE within one directory.
Result<void> rename_without_replacing(int directory, std::string_view from, std::string_view to);

bool same_allocation_binding(const allocation::Binding& a, const allocation::Binding& b);

}  // namespace tolo
