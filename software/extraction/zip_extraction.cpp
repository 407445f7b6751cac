/*
 * Unpacks a ZIP archive in two passes. The first finds the central directory through the
 * artifact's tail, validates the paths and adds up the stated sizes, so a malformed directory or
 * an oversized archive is refused before the destination is opened. The second takes the entries
 * in directory order, seeking to each file's local header and copying or inflating its data into a
 * new file. A file is queued for flushing only once its CRC-32 and length match the directory's
 * record, and the destination is made durable after the last entry.
 */
#include <fmt/format.h>

#include <limits>
#include <memory>

#include "platform/archive/crc32.hpp"
#include "platform/archive/raw_inflate.hpp"
#include "platform/archive/zip_records.hpp"
#include "software/extraction/entry_paths.hpp"
#include "software/extraction/extraction.hpp"
#include "storage/fs/path_text.hpp"

namespace tolo {
namespace {

constexpr std::uint64_t kCentralDirectoryLimit = 16'777'216;
constexpr std::size_t kStoredBuffer = 65'536;
constexpr std::size_t kInflateInput = 65'536;
constexpr std::size_t kInflateOutput = 262'144;

struct ZipEntry {
  std::string path;
  ZipCentralRecord record;
  bool directory = false;
};

// What one entry's data wrote: its CRC-32 and length.
struct Written {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

std::unexpected<ProviderError> longer_than_stated(const ZipEntry& entry) {
  return std::unexpected(ProviderError{
      ErrorCode::integrity_mismatch,
      fmt::format("{} is longer than the {} bytes the archive states", entry.path, entry.record.uncompressed_size),
      std::nullopt});
}

// Writes `bytes` unless they would take the entry past its stated size, in
// which case nothing more is written and the entry is refused.
Result<void> write_within(int fd, std::string_view bytes, const ZipEntry& entry, Written& written) {
  // written.length never passes the stated size, so the subtraction cannot wrap. With 100 bytes
  // stated and 90 written, 10 more pass and 11 are refused whole.
  if (bytes.size() > entry.record.uncompressed_size - written.length) return longer_than_stated(entry);
  if (auto wrote = write_whole(fd, bytes); !wrote)
    return fail_io(ErrorCode::state_unavailable, "zip entry could not be written", wrote.error());
  written.crc = extend_crc32(written.crc, bytes);
  written.length += bytes.size();
  return {};
}

Result<Written> copy_stored(VerifiedArtifact& artifact, const ZipEntry& entry, int fd) {
  std::unique_ptr<char[]> buffer(new char[kStoredBuffer]);
  Written written;
  for (std::uint64_t left = entry.record.compressed_size; left > 0;) {
    auto got = artifact.read(buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kStoredBuffer)));
    if (!got) return fail_io(ErrorCode::integrity_mismatch, "zip entry could not be read", got.error());
    // An artifact that ends early is not refused here: the count so far goes back to extract_file,
    // which compares CRC-32 and length with the record.
    if (*got == 0) break;
    TOLO_TRY_VOID(write_within(fd, std::string_view(buffer.get(), *got), entry, written));
    left -= *got;
  }
  return written;
}

// Here left counts the compressed bytes not yet read from the artifact, while consumed up to
// filled is the input read but not yet used. Each step's output goes through write_within before
// the next step.
Result<Written> inflate_entry(VerifiedArtifact& artifact, const ZipEntry& entry, int fd) {
  std::unique_ptr<char[]> input(new char[kInflateInput]);
  std::unique_ptr<char[]> output(new char[kInflateOutput]);
  RawInflater inflater;
  Written written;
  std::uint64_t left = entry.record.compressed_size;
  std::size_t filled = 0;
  std::size_t consumed = 0;
  const auto ended_early = [] {
    return fail(ErrorCode::integrity_mismatch, "zip entry ended before its DEFLATE stream did");
  };
  for (;;) {
    // Refilled only once the buffer is used up, since a read overwrites it from the start.
    if (consumed == filled && left > 0) {
      auto got = artifact.read(input.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kInflateInput)));
      if (!got) return fail_io(ErrorCode::integrity_mismatch, "zip entry could not be read", got.error());
      filled = *got;
      consumed = 0;
      // A read of zero bytes means the artifact is over; clearing left stops further reads, and
      // the stream must then end with what it has.
      left = *got == 0 ? 0 : left - *got;
    }
    const bool input_left = consumed < filled;
    // One byte more than the entry may still hold is enough to tell an
    // entry that inflates past its stated size.
    const std::uint64_t room = entry.record.uncompressed_size - written.length + 1;
    // With 100 bytes stated and 100 written, room is 1: the inflater still has space to reach the
    // stream's end, and if it produces a byte instead, write_within refuses the entry.
    auto step = inflater.inflate(std::string_view(input.get() + consumed, filled - consumed), output.get(),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(room, kInflateOutput)));
    if (!step) {
      // This error with no input left means the stream wanted more than the entry's compressed
      // bytes supplied; otherwise the data itself is at fault.
      if (step.error() == "Buf" && !input_left) return ended_early();
      return fail(ErrorCode::integrity_mismatch, "zip entry's DEFLATE stream is malformed: {}", step.error());
    }
    consumed += step->consumed;
    // Written before the end is tested, because the final step can deliver bytes too.
    TOLO_TRY_VOID(write_within(fd, std::string_view(output.get(), step->produced), entry, written));
    if (step->ended) return written;
    // With no output and no input left, another step could make no progress, and the loop might
    // never finish.
    if (step->produced == 0 && !input_left) return ended_early();
  }
}

Result<std::vector<ZipEntry>> read_central_directory(VerifiedArtifact& artifact, std::uint64_t budget) {
  const std::uint64_t length = artifact.length();
  // An artifact shorter than the window is read whole: t is then its length and reading starts at
  // 0.
  const std::size_t t = static_cast<std::size_t>(std::min<std::uint64_t>(length, kZipTailWindow));
  std::string tail(t, '\0');
  artifact.set_position(length - t);
  if (auto read = read_artifact_exact(artifact, tail.data(), t); !read)
    return fail_io(ErrorCode::integrity_mismatch, "zip tail could not be read", read.error());
  const std::optional<std::size_t> at = find_zip_end_record(tail);
  if (!at) return fail(ErrorCode::integrity_mismatch, "not a zip archive: no end-of-central-directory record");
  const ZipEndRecord end = TOLO_TRY(read_zip_end_record(tail, *at));
  // This count and the directory size below are the archive's own claims, so both are capped
  // before they decide how much memory is allocated.
  if (end.total_records > kExtractionEntryLimit)
    return fail(ErrorCode::integrity_mismatch, "archive holds more than the {} entries this extraction allows",
                kExtractionEntryLimit);
  if (end.directory_size > kCentralDirectoryLimit)
    return fail(ErrorCode::integrity_mismatch, "zip central directory is implausibly large");
  std::string directory(end.directory_size, '\0');
  artifact.set_position(end.directory_offset);
  if (auto read = read_artifact_exact(artifact, directory.data(), directory.size()); !read)
    return fail_io(ErrorCode::integrity_mismatch, "zip central directory could not be read", read.error());

  std::vector<ZipEntry> entries;
  entries.reserve(end.total_records);
  std::size_t offset = 0;
  for (std::size_t index = 0; index < end.total_records; ++index) {
    ZipEntry entry;
    entry.record = TOLO_TRY(read_zip_central_record(directory, offset));
    entry.directory = entry.record.name.ends_with('/');
    const std::string_view trimmed = without_trailing_slashes(entry.record.name);
    if (trimmed.empty()) return fail(ErrorCode::integrity_mismatch, "archive entry has an empty path");
    entry.path = TOLO_TRY(validate_archive_entry_path(trimmed));
    entries.push_back(std::move(entry));
  }
  // The sum is of stated sizes, and write_within holds each file to its own, so it also bounds
  // what the second pass can write.
  std::uint64_t total = 0;
  for (const ZipEntry& entry : entries) {
    total += entry.record.uncompressed_size;  // at most 65,535 sizes below 2^32: no overflow
    if (total > budget)
      return fail(ErrorCode::integrity_mismatch, "archive inflates past the {} bytes this extraction allows", budget);
  }
  return entries;
}

// The file is created before its data is checked. An error in between leaves it in the
// destination, perhaps partly written, and never queued.
Result<void> extract_file(VerifiedArtifact& artifact, const ZipEntry& entry, ExtractionDestination& destination) {
  auto file = destination.create_file(entry.path);
  if (!file) return fail_io(ErrorCode::state_unavailable, "archive file could not be created", file.error());
  char local[kZipLocalFixedSize];
  artifact.set_position(entry.record.local_header_offset);
  if (auto read = read_artifact_exact(artifact, local, sizeof local); !read)
    return fail_io(ErrorCode::integrity_mismatch, "zip local header could not be read", read.error());
  // The local header has its own name and extra-field lengths, which may differ from the
  // directory's, so the data offset is worked out from it: a header at 100 with an 8-byte name and
  // no extra field puts the data at 100 + 30 + 8 = 138.
  const std::uint64_t data = TOLO_TRY(
      zip_entry_data_offset(std::string_view(local, sizeof local), entry.record.local_header_offset, entry.path));
  artifact.set_position(data);
  Written written;
  switch (entry.record.method) {
    case kZipMethodStored: written = TOLO_TRY(copy_stored(artifact, entry, file->get())); break;
    case kZipMethodDeflate: written = TOLO_TRY(inflate_entry(artifact, entry, file->get())); break;
    default:
      return fail(ErrorCode::integrity_mismatch,
                  "{} uses zip compression method {}, and this reader accepts only stored and deflate",
                  entry.path, entry.record.method);
  }
  if (written.crc != entry.record.crc32)
    return fail(ErrorCode::integrity_mismatch, "{} fails its CRC-32: the archive states 0x{:08x} and the bytes give 0x{:08x}",
                entry.path, entry.record.crc32, written.crc);
  // Catches an entry that came out short; a longer one was already stopped in write_within.
  if (written.length != entry.record.uncompressed_size)
    return fail(ErrorCode::integrity_mismatch, "{} is {} bytes and the archive states {}", entry.path,
                written.length, entry.record.uncompressed_size);
  if (auto queued = destination.add_written_file(std::move(*file)); !queued)
    return fail_io(ErrorCode::state_unavailable, "archive file could not be flushed", queued.error());
  return {};
}

}  // namespace

Result<std::vector<ExtractedEntry>> extract_zip(VerifiedArtifact& artifact, std::string_view destination_path,
                                                std::uint64_t budget, int destination) {
  const std::vector<ZipEntry> entries = TOLO_TRY(read_central_directory(artifact, budget));
  auto opened = ExtractionDestination::open(destination, destination_path);
  if (!opened) return fail_io(ErrorCode::state_unavailable, "archive directory could not be created", opened.error());
  ExtractionDestination& target = *opened;
  std::vector<ExtractedEntry> extracted;
  extracted.reserve(entries.size());
  for (const ZipEntry& entry : entries) {
    TOLO_TRY_VOID(check_inside_destination(destination_path, join_path(destination_path, entry.path)));
    if (entry.directory) {
      if (auto made = target.open_directory(entry.path); !made)
        return fail_io(ErrorCode::state_unavailable, "archive directory could not be created", made.error());
      // Entries are listed with fixed modes, 0755 for directories and 0644 for files, without
      // consulting attributes in the archive; unlike the tar reader, this one sets no mode on the
      // file itself.
      extracted.push_back(ExtractedEntry{entry.path, 0, 0755, true});
      continue;
    }
    TOLO_TRY_VOID(extract_file(artifact, entry, target));
    extracted.push_back(ExtractedEntry{entry.path, entry.record.uncompressed_size, 0644, false});
  }
  // An archive without entries comes straight here and gives an empty list.
  TOLO_TRY_VOID(target.make_durable("archive file could not be flushed", "archive directory could not be created"));
  return extracted;
}

}  // namespace tolo
