#include "storage/atomic/directory_writers.hpp"

#include "storage/atomic/replace.hpp"

namespace tolo {

Result<void> put_replaced_file(int dir, const ReplacedFile& file) {
  return replace_file_in_directory(dir, file.destination, file.content, file.mode);
}

}  // namespace tolo
