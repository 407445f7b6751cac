/*
 * Turns what a prefix's store holds as pending into one sentence naming the command that gets past
 * it. way_out looks for an active operation first and for a stopped rollback only when there is
 * none; active_way_out words the former and asks still_cancels whether cancelling may be offered.
 * A store or record that cannot be read gives no sentence, or false, instead of an error, because
 * these answers only add to one the caller already has.
 */
#include "software/admission/pending_way_out.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include "software/admission/operation_admission.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/records/operation_rows.hpp"
#include "software/records/store_records.hpp"
#include "software/rollback/version_rollback.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo {

namespace {

std::string_view operation_name(IntentKind kind) {
  switch (kind) {
    case IntentKind::install: return "software_install";
    case IntentKind::update: return "software_update";
    case IntentKind::remove: return "software_remove";
  }
  // Reached only with a value outside the three enumerators; the switch has no default.
  return "software_install";
}

// Cancellation closes an update or a removal only while it has done
// nothing: no step record, no bin it made, and the prefix as it was then,
// the very directory its row was written for (a prefix copied back into
// place refuses the cancel).
bool still_cancels(int prefix, const SoftwareOperationRow& row) {
  // An installation is not offered a cancel, whatever state it is in. For the other kinds each
  // failed read below counts as a no, so the offer is made only when all the checks could be
  // carried out.
  if (row.intent.intent.kind == IntentKind::install) return false;
  auto identity = stat_identity(prefix);
  if (!identity || *identity != row.intent.root_identity) return false;
  auto pending = store_has_pending_records(prefix, row.intent.intent.binding);
  if (!pending || *pending) return false;
  // The scope digest is taken with the recorded flag that "bin" was absent, so a "bin" made since
  // is looked for separately. Not following links makes a dangling link of that name count as
  // well.
  if (row.intent.bin_was_absent && ::faccessat(prefix, "bin", F_OK, AT_SYMLINK_NOFOLLOW) == 0) return false;
  auto scope = digest_recorded_scope(row.intent, prefix, {});
  return scope && *scope == row.intent.initial_digest;
}

std::optional<std::string> active_way_out(int prefix, std::string_view prefix_path, const operation::Binding& active) {
  auto row = load_software_operation(prefix, active);
  if (!row || !*row) return std::nullopt;
  const Intent& intent = (*row)->intent.intent;
  return fmt::format(
      "{} of {} {} under {} (operation {}, plan digest {}) has not finished: apply-operation with that plan again "
      "finishes it{}; only that plan does, for the operation's row keeps its identifier and digest but not the "
      "plan, and a plan made anew, under the same identifier too, carries another digest",
      operation_name(intent.kind), intent.command, intent.version, prefix_path, active.id, active.digest,
      still_cancels(prefix, **row)
          ? ", or the same apply-operation with --cancel added and no --software-artifact cancels it, as it has "
            "made no change yet"
          : "");
}

// A null `own` exempts no operation; otherwise an active operation equal to it gives no sentence.
std::optional<std::string> way_out(int prefix, std::string_view prefix_path, std::string_view command,
                                   const operation::Binding* own) {
  auto store = open_software_records(prefix, false);
  if (!store || !*store) return std::nullopt;
  auto active = active_software_operation(**store);
  // Closed before anything else is looked up: the functions called below get the prefix descriptor
  // and read the store for themselves.
  close_software_records(**store);
  // A failed read ends here, while a successful read that found no active operation goes on to the
  // rollback check.
  if (!active) return std::nullopt;
  if (*active && own && **active == *own) return std::nullopt;
  if (*active) return active_way_out(prefix, prefix_path, **active);
  // The rollback is named only when nothing else is pending, since otherwise the command would not
  // be enough to clear the prefix. Its target version comes from the switch record: 1.4 there
  // gives "rollback --to 1.4".
  auto only_rollback = only_rollback_pending(prefix, command);
  if (!only_rollback || !*only_rollback) return std::nullopt;
  auto left = load_switch_record(prefix, command);
  if (!left || !*left) return std::nullopt;
  return fmt::format("a rollback of {} to {} under {} stopped before it ended: rollback --to {} --prefix {} finishes it",
                     command, (*left)->version, prefix_path, (*left)->version, prefix_path);
}

}  // namespace

std::optional<std::string> pending_software_way_out(int prefix, std::string_view prefix_path,
                                                    std::string_view command) {
  return way_out(prefix, prefix_path, command, nullptr);
}

std::optional<std::string> pending_software_way_out(int prefix, std::string_view prefix_path,
                                                    std::string_view command, const operation::Binding* own) {
  return way_out(prefix, prefix_path, command, own);
}

std::optional<std::string> pending_software_way_out_at(std::string_view prefix_path, std::string_view command,
                                                       const operation::Binding* own) {
  // The view need not end in a null byte, so open gets a copy. A prefix that cannot be opened is
  // treated like an unreadable store.
  UniqueFd prefix(::open(std::string(prefix_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!prefix) return std::nullopt;
  return way_out(prefix.get(), prefix_path, command, own);
}

bool software_operation_pending_at(std::string_view prefix_path, const operation::Binding& own) {
  UniqueFd prefix(::open(std::string(prefix_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!prefix) return false;
  return software_operation_pending(prefix.get(), own);
}

// False covers three cases: no active operation, another one active, and a store that could not be
// read. It therefore does not show that the prefix is free.
bool software_operation_pending(int prefix, const operation::Binding& own) {
  auto store = open_software_records(prefix, false);
  if (!store || !*store) return false;
  auto active = active_software_operation(**store);
  close_software_records(**store);
  return active && *active && **active == own;
}

}  // namespace tolo
