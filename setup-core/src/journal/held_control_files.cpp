/*
 * Opens a target's directories from the outside in and registers each under its path, the pool
 * being reached through the control directory's descriptor. The first one that does not stand ends
 * the chain, and what was held up to there is returned as a success.
 */
#include "setup-core/src/journal/held_control_files.hpp"

#include "backups/backup_pool.hpp"
#include "platform/unicode.hpp"
#include "setup-core/src/journal/journal.hpp"

namespace tolo {

namespace {

Result<HeldRoot> register_held(std::string_view path, const UniqueFd& fd) {
  auto held = hold_open_directory(path, fd.get());
  if (!held) return fail_call(ErrorCode::state_unavailable, held.error().value(), "cannot open {}", lossy_utf8(path));
  return std::move(*held);
}

}  // namespace

Result<HeldControlFiles> hold_control_files(const PoolLocation& location) {
  HeldControlFiles held;
  HeldControlDirectory opened = TOLO_TRY(hold_control_directory_with_root(location.target));
  // Only the root's registration is kept; its descriptor stays in `opened` and closes on return.
  if (opened.root) held.root.emplace(TOLO_TRY(register_held(location.target.canonical_path, *opened.root)));
  if (!opened.control) return held;
  held.control = std::move(opened.control);
  held.control_root.emplace(TOLO_TRY(register_held(location.control_directory, *held.control)));
  held.pool = TOLO_TRY(hold_backup_pool(held.control->get(), location.pool.path));
  if (!held.pool) return held;
  held.pool_root.emplace(TOLO_TRY(register_held(location.pool.path, *held.pool)));
  return held;
}

}  // namespace tolo
