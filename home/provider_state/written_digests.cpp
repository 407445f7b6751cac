/*
 * Turns the digests of what the provider wrote into a JSON record and back, and ties that record
 * to one exact state file. Encoding stores the digest of the state file's bytes beside the written
 * digests; reading hands these out only when the caller's state digest equals the stored one.
 * Content that does not parse or match gives an empty set, while a link, a directory or a failed
 * read in its place gives an error.
 */
#include "home/provider_state/written_digests.hpp"

#include <sys/stat.h>

#include "home/provider_state/state_file.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/record_table.hpp"
#include "platform/json/writer.hpp"
#include "platform/unicode.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/link_free.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/records/damage_proof.hpp"

namespace tolo {

namespace {

// The record: the digest of the state file's bytes it goes with, and the
// digests.
struct DigestsRecord {
  std::string state_file;
  WrittenDigests files;
  WrittenKeyDigests keys;
};
constexpr json::RecordMember<DigestsRecord> kRecordMembers[] = {
    json::member<&DigestsRecord::state_file>("state_file", json::required),
    json::member_with<&DigestsRecord::files, &encode_written_digests, &decode_written_digests>(
        kWrittenDigestsMember, json::omit_when_absent),
    json::member_with<&DigestsRecord::keys, &encode_written_key_digests, &decode_written_key_digests>(
        kWrittenKeyDigestsMember, json::omit_when_absent),
};
constexpr json::RecordTable kRecord{kRecordMembers,
                                    json::Lenient{.name = "WrittenDigests", .forms = json::Forms::object}};

}  // namespace

std::string written_digests_relative_path(const HarnessDescriptor& descriptor) {
  return join_path(descriptor.control_directory, kWrittenDigestsName);
}

json::Value encode_written_digests(const WrittenDigests& digests) {
  json::Object object;
  for (const auto& [path, digest] : digests) object.push(path, json::Value(digest));
  return json::Value(std::move(object));
}

// Never returns an error: anything but an object gives an empty map, and a member that is no
// string is skipped. read_provider_state relies on this when it dereferences the result unchecked.
json::Decoded<WrittenDigests> decode_written_digests(const json::Value& value) {
  WrittenDigests digests;
  if (value.is_object())
    for (const json::Member& member : value.as_object())
      if (member.value.is_string()) digests[member.key] = member.value.as_string();
  return digests;
}

json::Value encode_written_key_digests(const WrittenKeyDigests& digests) {
  json::Object object;
  for (const auto& [path, keys] : digests) {
    // A path without keys is left out, as decoding would drop it anyway: given one path with no
    // keys and another with one, only the second is written.
    if (keys.empty()) continue;
    json::Object by_key;
    for (const auto& [key, digest] : keys) by_key.push(key, json::Value(digest));
    object.push(path, json::Value(std::move(by_key)));
  }
  return json::Value(std::move(object));
}

json::Decoded<WrittenKeyDigests> decode_written_key_digests(const json::Value& value) {
  WrittenKeyDigests digests;
  // A path's entry is created by its first string digest, so a path whose object holds none leaves
  // no empty map behind.
  if (value.is_object())
    for (const json::Member& path : value.as_object())
      if (path.value.is_object())
        for (const json::Member& key : path.value.as_object())
          if (key.value.is_string()) digests[path.key][key.key] = key.value.as_string();
  return digests;
}

// The digest covers the exact bytes, so state_bytes must be what is then written as the state
// file; even a change of whitespace there makes the record count for nothing.
std::string encode_written_digests_record(std::string_view state_bytes, const WrittenDigestSet& digests) {
  return json::to_compact(
      json::encode_record(kRecord, DigestsRecord{sha256_prefixed_hex(state_bytes), digests.files, digests.keys}));
}

namespace {

// Bytes that are no JSON and JSON that does not decode as the record both end as nullopt, with the
// cause dropped.
std::optional<DigestsRecord> parse_record(std::string_view bytes) {
  auto document = json::read(bytes, {.max_bytes = kMaxProviderStateBytes, .max_depth = 128});
  if (!document) return std::nullopt;
  auto record = json::decode_record(kRecord, *document);
  if (!record) return std::nullopt;
  return std::optional<DigestsRecord>(std::move(*record));
}

}  // namespace

WrittenDigestSet decode_written_digests_record(std::string_view bytes, std::string_view state_digest) {
  std::optional<DigestsRecord> record = parse_record(bytes);
  if (!record || record->state_file != state_digest) return {};
  return WrittenDigestSet{std::move(record->files), std::move(record->keys)};
}

bool is_written_digests_record(std::string_view bytes) { return parse_record(bytes).has_value(); }

Result<WrittenDigestSet> read_written_digests_record(const HarnessDescriptor& descriptor, std::string_view target,
                                                     std::string_view state_digest) {
  const std::string path = join_path(target, written_digests_relative_path(descriptor));
  auto bytes = read_link_free_file(path, kMaxProviderStateBytes);
  // Once the bytes are read there is no error left to return: damaged content, or a record for
  // another state file, comes back as an empty set.
  if (bytes) return decode_written_digests_record(*bytes, state_digest);
  const FileFailure& failure = bytes.error();
  // Beyond the bound it is no record this provider wrote: it proves
  // nothing.
  if (failure.absent() || failure.err == EFBIG) return WrittenDigestSet{};
  // What stands in the record's place would refuse its next write: it is
  // moved aside by recovery, which looks at it without opening it.
  const auto in_the_way = [&](ProviderError error) {
    error.set_way_out(Clause{fmt::format("recover-operation --target {} --json moves it aside into the backup "
                                         "archive, and the command can then be run again",
                                         lossy_utf8(target))});
    return fail(with_failure(std::move(error), wrong_entry_type()));
  };
  // A link is told apart first because it has its own error; the next branch words the other
  // entries that are no regular file.
  if (failure.err == ELOOP) return in_the_way(storage_link_error(path));
  if (failure.seen)
    return in_the_way(ProviderError{ErrorCode::state_unavailable,
                                    fmt::format("{} is {}", lossy_utf8(path),
                                                failure.err == EISDIR ? "a directory" : "not a regular file"),
                                    std::nullopt});
  // A failed read leaves unknown whether a good record is there, so it is neither passed off as an
  // empty set nor offered the move aside.
  return fail(failed_read_error(path, failure.err));
}

}  // namespace tolo
