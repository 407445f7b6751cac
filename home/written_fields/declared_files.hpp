#pragma once
// The bulk operations on what a setup wrote into a target: writing a
// setup's declared files after withdrawing what is no longer declared,
// withdrawing every recorded written path, and resetting the managed native
// entries. Each stops at the first failure and leaves what it already did;
// the caller's journal and backup cover a partial run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/written_fields/declared_file_set.hpp"
#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

// `recorded` is, here and below, the written paths the provider state
// records, as the command read it.
// Withdraws each recorded written path that is not declared again as a JSON
// file whose members are owned (those are merged instead; a file the record
// enters as unproven is left as it is), then writes every
// declared file in path order with field ownership and gives it its
// declared mode. Returns the
// declared paths in path order: the provider state's new written paths.
// "cannot set the mode of {}" (provider_unavailable) when a mode cannot be set.
// With `contents`, and every declared file carrying its digest, it also
// receives what each path returned holds now, in the same order (the bytes
// written there, merged or not); else it is reset.
ProtocolResult<std::vector<std::string>> write_declared_files(
    const HarnessDescriptor& descriptor, std::string_view target_root, const DeclaredFileSet& files,
    const std::vector<std::string>& recorded, std::optional<std::vector<WrittenFile>>* contents = nullptr);

// Withdraws every recorded written path, in recorded order, with field
// ownership, except that a file the record enters as unproven is left as it
// is (its entry goes); gives those, in recorded order.
ProtocolResult<std::vector<std::string>> withdraw_recorded_written_paths(const HarnessDescriptor& descriptor,
                                                                         std::string_view target_root,
                                                                         const std::vector<std::string>& recorded);

// Protected removal of the eight managed native names, in order, then
// deletion of the written-fields record (a failure of that ignored). Used
// when a target is reset.
ProtocolResult<void> remove_managed_native_entries(const HarnessDescriptor& descriptor,
                                                   std::string_view target_root);

// Sets the permission bits of the file at `path` (beneath `root`) without
// following a link anywhere below the root. state_unavailable
// "cannot set the mode of {}" with the system error as source.
Result<void> set_file_mode(std::string_view root, std::string_view path, std::uint32_t mode);

}  // namespace tolo
