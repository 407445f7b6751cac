/*
 * Thin adapters giving the directory-level stage, name, flush and abandon calls the signatures
 * DirectoryGroups takes, each acting on one file by its destination.
 */
#include "storage/atomic/directory_writers.hpp"

#include "storage/atomic/fsync.hpp"
#include "storage/atomic/replace.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {

Result<void> stage_replaced_file(int dir, const ReplacedFile& file) {
  return stage_file_in_directory(dir, file.destination, file.content, file.mode, file.digest ? &*file.digest : nullptr);
}

Result<void> name_replaced_file(int dir, const ReplacedFile& file) {
  // Unflushed here: the names last only once flush_replaced_directory has run.
  return name_staged_file_in_directory(dir, file.destination, /*flush_directory=*/false);
}

Result<void> flush_replaced_directory(int dir, const ReplacedFile& file) {
  // The destination only words the error, "." when it has no parent.
  if (int err = fsync_retrying(dir); err != 0)
    return fail(directory_flush_error(parent_path(file.destination).value_or("."), err));
  return {};
}

void drop_replaced_file(int dir, const ReplacedFile& file) { abandon_staged_file_in_directory(dir, file.destination); }

}  // namespace tolo
