#include "provider-v3/src/bundle/artifact_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>


namespace tolo {
namespace {

std::unexpected<ProtocolError> cannot_read(std::string_view path, std::string_view why) {
  return refuse(ReasonCode::digest_mismatch, "cannot read the bundle at {}: {}", path, why);
}

}  // namespace

ProtocolResult<OpenedArtifact> open_bundle_artifact(std::string_view path) {
  // The caller names the file, so a symbolic link it names is followed; what
  // is read must still be a regular file.
  const std::string name(path);
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return cannot_read(path, errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_read(path, errno_text(errno));
  if (S_ISDIR(st.st_mode)) return cannot_read(path, errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return cannot_read(path, "not a regular file");
  return OpenedArtifact{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

ProtocolResult<ReadArtifact> read_bundle_artifact(const OpenedArtifact& file, std::string_view path,
                                                  std::uint64_t claimed_size) {
  const std::size_t limit = static_cast<std::size_t>(claimed_size) + 1;
  ReadArtifact out;
  Sha256 hash;
  int failure = 0;
  out.bytes.resize_and_overwrite(limit, [&](char* data, std::size_t size) {
    std::size_t used = 0;
    while (used < size) {
      const ssize_t n = ::read(file.fd.get(), data + used, std::min<std::size_t>(size - used, 1 << 20));
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = errno;
        return std::size_t{0};
      }
      if (n == 0) break;
      // Hashed while the block is still in the cache.
      hash.update(data + used, static_cast<std::size_t>(n));
      used += static_cast<std::size_t>(n);
    }
    return used;
  });
  if (failure != 0) return cannot_read(path, errno_text(failure));
  out.digest = hash.finish();
  return out;
}

}  // namespace tolo
