#pragma once
// What a software operation left pending in a prefix's store is, and the one
// command that gets past it, named as it runs: the same apply of its plan
// (or its --cancel while it has changed nothing), or the rollback that
// finishes a stopped rollback. Every answer that meets the pending
// operation names this instead of a new plan or a rollback that would be
// refused.

#include <optional>
#include <string>
#include <string_view>

#include "software/records/operation_records.hpp"

namespace tolo {

// The pending operation of `command` in the prefix open at `prefix` (shown
// as `prefix_path`) and its way out; none when nothing is pending or the
// store cannot be read (the caller's own answer then stands alone).
std::optional<std::string> pending_software_way_out(int prefix, std::string_view prefix_path,
                                                    std::string_view command);
// The same, none as well when the pending operation is `own` (a refusal of
// its own plan names no other way out).
std::optional<std::string> pending_software_way_out(int prefix, std::string_view prefix_path,
                                                    std::string_view command, const operation::Binding* own);

// The same, the prefix opened by its path; none as well when the pending
// operation is `own` (a refusal of its own plan names no other way out).
std::optional<std::string> pending_software_way_out_at(std::string_view prefix_path, std::string_view command,
                                                       const operation::Binding* own = nullptr);

// Whether the operation pending in the prefix at `prefix_path` is `own`;
// false as well when the store cannot be read.
bool software_operation_pending_at(std::string_view prefix_path, const operation::Binding& own);
// The same for the prefix open at `prefix`.
bool software_operation_pending(int prefix, const operation::Binding& own);

}  // namespace tolo
