/*
 * Classifies catalog entries without following links and reads regular files up to a byte limit.
 * The locator and the loader branch on the kind found here, and the loader words its refusals of
 * links and special files with the two functions at the end.
 */
#include "home/setup_catalog/catalog_entries.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "platform/unicode.hpp"
#include "storage/fs/bounded_read.hpp"

namespace tolo {

CatalogEntryKind examine_catalog_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return CatalogEntryKind::absent;
  if (S_ISDIR(st.st_mode)) return CatalogEntryKind::directory;
  if (S_ISREG(st.st_mode)) return CatalogEntryKind::regular;
  if (S_ISLNK(st.st_mode)) return CatalogEntryKind::link;
  return CatalogEntryKind::other;
}

std::expected<std::string, CatalogReadFailure> read_catalog_file(const std::string& path, std::size_t max_bytes) {
  auto content = read_bounded_regular_file(path, max_bytes, FinalLink::refuse);
  if (content) return std::move(*content);
  // The bounded read refuses a link at the last component, and the system reports that as ELOOP.
  // The text says so plainly, and failed_call stays 0.
  if (content.error().err == ELOOP)
    return std::unexpected(CatalogReadFailure{"it is a symbolic link, which a setup catalog may not hold"});
  // An error marked seen is passed on by its wording alone, with failed_call 0; otherwise err goes
  // along as the failed call.
  return std::unexpected(
      CatalogReadFailure{content.error().system_worded_cause(), content.error().seen ? 0 : content.error().err});
}

ProtocolError catalog_link_refusal(std::string_view path) {
  return ProtocolError::coded(
      ReasonCode::provider_unavailable,
      fmt::format("{} is a symbolic link; a setup catalog is read without following links, so it may hold none",
                  lossy_utf8(path)));
}

ProtocolError catalog_special_file_refusal(std::string_view path) {
  return ProtocolError::coded(
      ReasonCode::provider_unavailable,
      fmt::format("{} is neither a regular file nor a directory; a setup catalog may hold only those",
                  lossy_utf8(path)));
}

}  // namespace tolo
