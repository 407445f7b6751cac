#include "provider-v3/src/bundle/artifact_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/fs/bounded_read.hpp"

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

ProtocolResult<std::string> read_bundle_artifact(const OpenedArtifact& file, std::string_view path,
                                                 std::uint64_t claimed_size) {
  const auto claimed = static_cast<std::size_t>(claimed_size);
  auto bytes = read_up_to(file.fd.get(), claimed + 1, claimed);
  if (!bytes) return cannot_read(path, errno_text(bytes.error().value()));
  return std::move(*bytes);
}

}  // namespace tolo
