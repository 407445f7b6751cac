#pragma once
// Replacing what the provider recorded writing in a target by the entries of
// a source tree: a backup slot's payload on restore, or a setup's payload on
// install. Runs under the caller's target lock; a failure part-way leaves
// the target half-written for the caller's journal and backup to undo.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/fs/target.hpp"

namespace tolo {

// Withdraws every recorded written path, then writes each top-level entry of
// `source`: a directory is copied whole (never through a link), anything
// else is written as a declared file. `structured` is the field-ownership
// flag of those writes and withdrawals: set for a setup's payload (JSON
// settings merged key by key and recorded), clear for a restore. Returns the
// written relative paths in byte order (every file below a copied directory
// by its "/"-joined path). Failures, provider_unavailable: "cannot list {}",
// "cannot read an entry of {}", "{} has a name this kernel cannot
// represent", "cannot read {}", "cannot create {}", and those of the writes.
// A file the written-fields record enters as unproven is not withdrawn (its
// entry goes); without `structured` it is written from the source when the
// source holds it, as every file is. Those left as they are are listed in
// `left` when given, in recorded order. `recorded`: the written paths the
// provider state records, as the command read it.
ProtocolResult<std::vector<std::string>> replace_tree_contents(const HarnessDescriptor& descriptor,
                                                               const ResolvedTarget& target,
                                                               std::string_view source,
                                                               const std::vector<std::string>& recorded,
                                                               bool structured,
                                                               std::vector<std::string>* left = nullptr);

}  // namespace tolo
