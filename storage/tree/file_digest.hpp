#pragma once
// The content digest of one file, read through one 64 KiB buffer and never
// whole into memory.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "storage/digest/digest.hpp"
#include "storage/fs/file_failure.hpp"
#include "platform/errors.hpp"
#include "platform/sha256.hpp"

namespace tolo {

// The DigestText of the bytes of the file at `path` (a final link is
// followed). Only a regular file is read: a FIFO, device or socket is
// refused without waiting on it, so a link to /dev/zero cannot run on
// forever. Failures, all state_unavailable: "cannot open {}",
// "{} is not a regular file and is not read", "cannot read {}"; a file
// whose mode gives its owner no read permission is named with its mode, and
// the way out gives that permission back.
Result<DigestText> digest_file_content(std::string_view path);


namespace detail {
struct ContentFailure {
  ProviderError error;
  int err = 0;  // the errno behind it, 0 when none
};
// The same, for `name` beneath `at_fd` opened with O_NOFOLLOW added when
// `follow_last` is false; `path` names the file in messages.
std::expected<DigestText, ContentFailure> digest_content_at(int at_fd, const std::string& name, bool follow_last,
                                                            std::string_view path);
// The same as the bare SHA-256, read through the caller's buffer (not
// empty), which a caller digesting many files reuses; `mode`, when given,
// receives the mode of the file as opened, and `size` the number of bytes
// read.
std::expected<Sha256Digest, ContentFailure> digest_content_raw_at(int at_fd, const std::string& name,
                                                                  bool follow_last, std::string_view path,
                                                                  std::vector<char>& buffer, mode_t* mode = nullptr,
                                                                  std::uint64_t* size = nullptr);
}  // namespace detail

}  // namespace tolo
