#pragma once
// Copying one regular file into a directory the way every copy of this
// system does: read without following a link and without blocking, written
// through a fresh staging file (or, where nobody reads yet, a fresh file at
// the name), flushed and put in place with the source's permission bits, so
// an existing destination is replaced whole and never written through.

#include <string>

namespace tolo {

// Where a copy puts its bytes. `replace`: through a staging file renamed
// over the name, so a reader of the destination sees the old file or the
// new one whole. `unpublished`: straight at the name, in a directory nobody
// reads before its owner publishes it (a backup slot's payload before its
// record is written), which spares a rename per file; a name that exists
// already is replaced the staged way. `fresh`: as `unpublished`, but a name
// that exists already is left as it is and the copy gives EEXIST, so that
// the caller looks at what stands there only when something does.
enum class CopyInto { replace, unpublished, fresh };

// Copies the regular file `source_name` beneath `source_fd` (AT_FDCWD with a
// path works too; a link as its last component is refused) to
// `destination_name` in the directory `destination_fd`. Anything but a
// regular file is refused unread (EINVAL), since reading a FIFO or device
// could wait for ever. The destination directory is not flushed; the caller
// does that once it has written all it writes there. Gives 0 or the errno of
// the failure, with no staging file (nor, unpublished, a partial file) left
// behind.
int copy_regular_file_at(int source_fd, const std::string& source_name, int destination_fd,
                         const std::string& destination_name, CopyInto into = CopyInto::replace);

}  // namespace tolo
