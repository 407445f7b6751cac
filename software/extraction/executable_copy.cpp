#include "software/extraction/extraction.hpp"

namespace tolo {
namespace {

std::unexpected<ProviderError> wrapped(std::string_view context, const IoError& error) {
  return std::unexpected(wrap_io_error(ErrorCode::state_unavailable, context, error));
}

}  // namespace

Result<std::uint64_t> write_extracted_executable(VerifiedArtifact& artifact, std::string_view name, int destination) {
  auto opened = ExtractionDestination::open(destination, ".");
  if (!opened) return wrapped("executable could not be created", opened.error());
  auto file = opened->create_file(name);
  if (!file) return wrapped("executable could not be created", file.error());
  char buffer[8'192];
  std::uint64_t written = 0;
  for (;;) {
    auto got = artifact.read(buffer, sizeof buffer);
    if (!got) return wrapped("executable could not be written", got.error());
    if (*got == 0) break;
    if (auto wrote = write_whole(file->get(), std::string_view(buffer, *got)); !wrote)
      return wrapped("executable could not be written", wrote.error());
    written += *got;
  }
  if (auto moded = set_file_mode(file->get(), 0755); !moded)
    return wrapped("archive file permissions could not be set", moded.error());
  if (auto queued = opened->add_written_file(std::move(*file)); !queued)
    return wrapped("executable could not be flushed", queued.error());
  TOLO_TRY_VOID(opened->make_durable("executable could not be flushed", "executable could not be created"));
  return written;
}

}  // namespace tolo
