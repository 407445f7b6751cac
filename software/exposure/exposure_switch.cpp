#include "software/exposure/exposure_switch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "platform/unicode.hpp"
#include "software/exposure/exposure_manifest.hpp"
#include "software/exposure/exposure_observation.hpp"
#include "software/exposure/member_reads.hpp"
#include "software/prefix/prefix_directories.hpp"
#include "software/prefix/prefix_paths.hpp"
#include "software/prefix/set_aside.hpp"
#include "software/prefix/software_error.hpp"
#include "software/prefix/unique_token.hpp"
#include "software/records/operation_rows.hpp"
#include "storage/atomic/fsync.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/entry_changes.hpp"
#include "storage/fs/confined.hpp"
#include "storage/fs/path_text.hpp"
#include "storage/fs/plain_names.hpp"
#include "storage/fs/sys_result.hpp"

namespace tolo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTemporaryBudget = std::chrono::seconds(20);
constexpr std::size_t kChunk = 16'384;
constexpr std::uint32_t kMemberFileMode = 0600;
constexpr std::string_view kSwitchBin = "bin";


// A switch under way: its record, the prefix path and the held prefix and
// bin directories.
struct PreparedSwitch {
  exposure::Record record;
  std::string prefix_path;
  int prefix = -1;
  int bin = -1;
  std::string command;
};

bool agrees_with_expected(const exposure::Stamp& stamp, const exposure::Expected& expected) {
  return stamp.length == expected.length && stamp.content == expected.content && stamp.link == expected.link &&
         (!expected.mode || stamp.mode == *expected.mode);
}

Result<void> rewrite_row(const PreparedSwitch& prepared) {
  return write_preparation_record(prepared.prefix_path, prepared.prefix, prepared.bin, prepared.command,
                                  prepared.record);
}

Result<void> check_bound(const PreparedSwitch& prepared) {
  return open_bound_directories(PrefixAt{prepared.prefix_path, prepared.prefix}, prepared.record.binding.root_identity,
                                prepared.record.binding.bin_identity, prepared.prefix, prepared.bin);
}

Result<std::optional<exposure::Stamp>> read_any(int bin, std::string_view name) {
  return read_bounded_member(bin, name, kExposurePayloadLimit);
}

Result<PreparedSwitch> prepare_exposure_switch(std::string_view prefix_path, int prefix, int bin,
                                               std::string_view command, const exposure::Binding& binding) {
  if (!is_plain_name(command)) return record_inconsistent();
  for (const exposure::Expected& expected : binding.expected)
    if (expected.length > kExposurePayloadLimit) return record_inconsistent();

  std::optional<exposure::Record> loaded = TOLO_TRY(load_preparation_record(prefix, command));
  PreparedSwitch prepared{exposure::Record{}, std::string(prefix_path), prefix, bin, std::string(command)};
  const bool fresh = !loaded;
  if (fresh) {
    const std::string token = TOLO_TRY(make_unique_token());
    prepared.record.schema_version = exposure::kPreparationSchemaVersion;
    prepared.record.binding = binding;
    for (std::size_t k = 0; k < kExposureMemberCount; ++k)
      prepared.record.entries[k] = exposure::Entry{fmt::format(".{}.incoming-{}-{}", command, token, k), {}, {}};
  } else {
    const exposure::Binding& found = loaded->binding;
    if (loaded->schema_version != exposure::kPreparationSchemaVersion || found.root_identity != binding.root_identity ||
        found.bin_identity != binding.bin_identity || found.predecessor_digest != binding.predecessor_digest ||
        found.version != binding.version || found.member != binding.member || !member_names_equal(found, binding) ||
        !expected_members_equal(found, binding))
      return record_inconsistent();
    prepared.record = std::move(*loaded);
  }

  const std::string incoming = fmt::format(".{}.incoming-", command);
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const exposure::Entry& entry = prepared.record.entries[k];
    const exposure::Expected& expected = prepared.record.binding.expected[k];
    if (!is_plain_name(entry.temporary) || !entry.temporary.starts_with(incoming)) return record_inconsistent();
    for (std::size_t j = 0; j < k; ++j)
      if (prepared.record.entries[j].temporary == entry.temporary) return record_inconsistent();
    for (const std::string& name : prepared.record.binding.names)
      if (name == entry.temporary) return record_inconsistent();
    if (expected.link && entry.identity) return record_inconsistent();
    if (entry.sealed) {
      if (!agrees_with_expected(*entry.sealed, expected)) return record_inconsistent();
      if (!expected.link &&
          (!entry.identity || entry.identity->device != entry.sealed->device ||
           entry.identity->inode != entry.sealed->inode))
        return record_inconsistent();
    }
  }
  TOLO_TRY_VOID(check_bound(prepared));
  if (fresh) TOLO_TRY_VOID(rewrite_row(prepared));
  return prepared;
}

// True when temporary `index` is sealed and is (or, renamed, member `index`
// is) exactly the sealed file.
Result<bool> check_sealed_temporary(const PreparedSwitch& prepared, std::size_t index) {
  TOLO_TRY_VOID(check_bound(prepared));
  const exposure::Entry& entry = prepared.record.entries[index];
  if (!entry.sealed) return false;
  std::optional<exposure::Stamp> temporary = TOLO_TRY(read_any(prepared.bin, entry.temporary));
  if (temporary) {
    if (*temporary != *entry.sealed) return record_inconsistent();
    return true;
  }
  std::optional<exposure::Stamp> member = TOLO_TRY(read_any(prepared.bin, prepared.record.binding.names[index]));
  if (!member || !exposure::same_stamp(*member, *entry.sealed)) return record_inconsistent();
  return true;
}

// Seals the temporaries `indices` name: each is read back and must be what
// its entry expects, then one sync of bin makes every one of their entries
// durable and one row write records all the seals.
Result<void> seal_temporaries(PreparedSwitch& prepared, const std::vector<std::size_t>& indices) {
  if (indices.empty()) return {};
  std::vector<exposure::Stamp> stamps;
  for (std::size_t index : indices) {
    const exposure::Entry& entry = prepared.record.entries[index];
    std::optional<exposure::Stamp> stamp = TOLO_TRY(read_any(prepared.bin, entry.temporary));
    if (!stamp || !agrees_with_expected(*stamp, prepared.record.binding.expected[index])) return record_inconsistent();
    if (entry.identity && (entry.identity->device != stamp->device || entry.identity->inode != stamp->inode))
      return record_inconsistent();
    stamps.push_back(std::move(*stamp));
  }
  TOLO_TRY_VOID(sync_prefix_directory(prepared.bin));
  for (std::size_t k = 0; k < indices.size(); ++k) prepared.record.entries[indices[k]].sealed = std::move(stamps[k]);
  return rewrite_row(prepared);
}

// The identity of the open temporary and of its name, which must agree.
Result<exposure::FileIdentity> temporary_identity(int bin, int file, const std::string& name) {
  struct stat opened {};
  if (::fstat(file, &opened) != 0) return fail_call_at(bin, name, errno);
  struct stat named {};
  if (::fstatat(bin, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return fail_call_at(bin, name, errno);
  const exposure::FileIdentity a = TOLO_TRY(temporary_file_identity(opened));
  const exposure::FileIdentity b = TOLO_TRY(temporary_file_identity(named));
  if (a != b) return record_inconsistent();
  return a;
}

Result<std::uint64_t> file_size(int file) {
  struct stat st {};
  if (::fstat(file, &st) != 0) return record_inconsistent(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// A regular temporary open for writing, with the identity it had when it
// was opened (recorded in its entry, or about to be).
struct OpenTemporary {
  UniqueFd file;
  exposure::FileIdentity identity;
  bool new_identity = false;
};

// Opens regular temporary `index` (1 or 2), which is to hold `bytes`: none
// when it is already sealed and verified. A temporary whose identity is not
// recorded yet is created, or taken over only while it is empty, and set
// to its mode; its identity is then noted in the entry, to be made durable
// by record_new_identities before a byte is written into it.
Result<std::optional<OpenTemporary>> open_exposure_temporary(PreparedSwitch& prepared, std::size_t index,
                                                             std::string_view bytes) {
  const exposure::Expected& expected = prepared.record.binding.expected[index];
  if (expected.length != bytes.size() || expected.link || expected.content != sha256_prefixed_hex(bytes) ||
      expected.mode != kMemberFileMode)
    return record_inconsistent();
  if (TOLO_TRY(check_sealed_temporary(prepared, index))) return std::optional<OpenTemporary>{};

  exposure::Entry& entry = prepared.record.entries[index];
  const std::string& name = entry.temporary;
  constexpr int kOpen = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  UniqueFd file;
  if (!entry.identity) {
    // Created here, or taken over as an earlier run left it.
    SysResult<UniqueFd> created = create_file(prepared.bin, name, kOpen, 0666);
    if (created) {
      file = std::move(*created);
    } else if (created.error().value() == EEXIST) {
      file = UniqueFd(::openat(prepared.bin, name.c_str(), kOpen));
    } else {
      return fail_write(created.error().value(), prepared.bin);
    }
  } else {
    file = UniqueFd(::openat(prepared.bin, name.c_str(), kOpen));
  }
  if (!file) return fail_write(errno, prepared.bin);

  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail_call_at(prepared.bin, name, errno);
  struct stat named {};
  if (::fstatat(prepared.bin, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return fail_call_at(prepared.bin, name, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || !S_ISREG(named.st_mode) || named.st_nlink != 1 ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino ||
      (named.st_mode & 07777) != (opened.st_mode & 07777))
    return record_inconsistent();

  if (!entry.identity) {
    if (opened.st_size != 0) return record_inconsistent();
    if (const int err = set_mode(file.get(), kMemberFileMode); err != 0) return fail_write(err, prepared.bin);
  }
  const exposure::FileIdentity identity = TOLO_TRY(temporary_identity(prepared.bin, file.get(), name));
  if (TOLO_TRY(file_size(file.get())) > bytes.size()) return record_inconsistent();
  bool new_identity = false;
  if (!entry.identity) {
    if (TOLO_TRY(file_size(file.get())) != 0) return record_inconsistent();
    entry.identity = identity;
    new_identity = true;
  } else if (*entry.identity != identity) {
    return record_inconsistent();
  }
  return std::optional<OpenTemporary>(OpenTemporary{std::move(file), identity, new_identity});
}

// One sync of bin makes the entries of the temporaries just created
// durable, and one row write records their identities.
Result<void> record_new_identities(PreparedSwitch& prepared, const std::array<std::optional<OpenTemporary>, 3>& open) {
  bool any = false;
  for (const std::optional<OpenTemporary>& temporary : open) any = any || (temporary && temporary->new_identity);
  if (!any) return {};
  TOLO_TRY_VOID(sync_prefix_directory(prepared.bin));
  return rewrite_row(prepared);
}

// Writes what the open temporary `index` still lacks of `bytes` and flushes
// it; the bytes already there must be the first bytes to write.
Result<void> fill_exposure_temporary(PreparedSwitch& prepared, std::size_t index, OpenTemporary temporary,
                                     std::string_view bytes) {
  const std::string& name = prepared.record.entries[index].temporary;
  UniqueFd& file = temporary.file;
  const exposure::FileIdentity& identity = temporary.identity;
  const auto started = Clock::now();
  std::vector<char> buffer(kChunk);
  std::uint64_t present = 0;
  while (true) {
    if (Clock::now() - started > kTemporaryBudget) return record_inconsistent();
    const ssize_t got = ::pread(file.get(), buffer.data(), buffer.size(), static_cast<off_t>(present));
    if (got < 0) {
      if (errno == EINTR) continue;
      return record_inconsistent(errno);
    }
    if (got == 0) break;
    const auto count = static_cast<std::size_t>(got);
    if (present + count > bytes.size() ||
        std::string_view(buffer.data(), count) != bytes.substr(static_cast<std::size_t>(present), count))
      return record_inconsistent();
    present += count;
  }

  TOLO_TRY_VOID(check_bound(prepared));
  if (TOLO_TRY(temporary_identity(prepared.bin, file.get(), name)) != identity ||
      TOLO_TRY(file_size(file.get())) != present)
    return record_inconsistent();
  while (present < bytes.size()) {
    if (Clock::now() - started > kTemporaryBudget) return record_inconsistent();
    const std::size_t count = std::min<std::size_t>(kChunk, bytes.size() - static_cast<std::size_t>(present));
    const ssize_t wrote =
        ::pwrite(file.get(), bytes.data() + present, count, static_cast<off_t>(present));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail_write(errno, prepared.bin);
    }
    if (wrote == 0) return record_inconsistent();
    present += static_cast<std::uint64_t>(wrote);
  }
  if (const int err = fsync_retrying(file.get()); err != 0) return fail_write(err, prepared.bin);
  if (TOLO_TRY(temporary_identity(prepared.bin, file.get(), name)) != identity) return record_inconsistent();
  return {};
}

// Creates the link temporary (index 0) naming the executable, or accepts
// the one an earlier run created; false when it is already sealed and
// verified, true when it is to be sealed.
Result<bool> stage_executable_link(PreparedSwitch& prepared, std::string_view executable_path) {
  const exposure::Expected link = TOLO_TRY(expected_link_entry(executable_path));
  const exposure::Expected& expected = prepared.record.binding.expected[0];
  if (link.length != expected.length || link.link != expected.link || link.content != expected.content ||
      link.mode != expected.mode)
    return record_inconsistent();
  if (TOLO_TRY(check_sealed_temporary(prepared, 0))) return false;

  const std::string& name = prepared.record.entries[0].temporary;
  const std::string target(executable_path);
  if (const int err = make_symlink(target, prepared.bin, name); err != 0) {
    if (err != EEXIST) return fail_write(err, prepared.bin);
    struct stat st {};
    if (::fstatat(prepared.bin, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail_call_at(prepared.bin, name, errno);
    if (!S_ISLNK(st.st_mode)) return record_inconsistent();
    std::string found(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t got = ::readlinkat(prepared.bin, name.c_str(), found.data(), found.size());
    if (got < 0) return std::unexpected(link_observation_error(prepared.bin, name, errno));
    found.resize(static_cast<std::size_t>(got));
    if (!paths_equal(found, executable_path)) return record_inconsistent();
  }
  return true;
}

// Builds and seals the three temporaries: the two regular ones are opened
// (created when new), their identities recorded together, then written and
// flushed; the link is created; and all that still lack a seal are sealed
// together. Each temporary is recorded by identity before a byte goes into
// it and sealed before it is renamed, as one at a time would be.
Result<void> stage_temporaries(PreparedSwitch& prepared, std::string_view version_text, std::string_view manifest_json,
                               std::string_view executable_path) {
  const std::array<std::string_view, 3> bytes{std::string_view{}, version_text, manifest_json};
  std::array<std::optional<OpenTemporary>, 3> open;
  for (std::size_t k : {std::size_t{1}, std::size_t{2}})
    open[k] = TOLO_TRY(open_exposure_temporary(prepared, k, bytes[k]));
  TOLO_TRY_VOID(record_new_identities(prepared, open));
  std::vector<std::size_t> to_seal;
  for (std::size_t k : {std::size_t{1}, std::size_t{2}}) {
    if (!open[k]) continue;
    TOLO_TRY_VOID(fill_exposure_temporary(prepared, k, std::move(*open[k]), bytes[k]));
    to_seal.push_back(k);
  }
  if (TOLO_TRY(stage_executable_link(prepared, executable_path))) to_seal.push_back(0);
  return seal_temporaries(prepared, to_seal);
}

Result<void> check_member_against_expected(const PreparedSwitch& prepared, const std::vector<ExposureEntry>& predecessor,
                                           std::size_t index) {
  if (index >= predecessor.size()) return record_inconsistent();
  const ExposureEntry& before = predecessor[index];
  std::optional<exposure::Stamp> member =
      TOLO_TRY(read_bounded_member(prepared.bin, before.name, kExposureMemberLimits[index]));
  // Gone since (deleted by hand after a stop): nothing stands to be
  // replaced, and the switch puts the member there.
  if (!member) return {};
  if (before.stamp && *member == *before.stamp) return {};
  const std::optional<exposure::Stamp>& seal = prepared.record.entries[index].sealed;
  if (seal && member->length == seal->length && member->mode == seal->mode && member->link == seal->link &&
      member->content == seal->content)
    return {};
  return record_inconsistent();
}

Result<void> commit_exposure_switch(PreparedSwitch& prepared, const std::vector<ExposureEntry>& predecessor) {
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    TOLO_TRY(check_sealed_temporary(prepared, k));
    if (!prepared.record.entries[k].sealed) return record_inconsistent();
    TOLO_TRY_VOID(check_member_against_expected(prepared, predecessor, k));
  }
  TOLO_TRY_VOID(check_bound(prepared));

  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    TOLO_TRY(check_sealed_temporary(prepared, k));
    TOLO_TRY_VOID(check_member_against_expected(prepared, predecessor, k));
    const std::string& temporary = prepared.record.entries[k].temporary;
    if (TOLO_TRY(read_any(prepared.bin, temporary))) {
      const std::string& member = prepared.record.binding.names[k];
      if (const int err = rename_entry(prepared.bin, temporary, prepared.bin, member); err != 0)
        return fail_write(err, prepared.bin);
      TOLO_TRY_VOID(sync_prefix_directory(prepared.bin));
    }
    TOLO_TRY_VOID(check_bound(prepared));
  }

  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    if (TOLO_TRY(read_any(prepared.bin, prepared.record.entries[k].temporary))) return record_inconsistent();
    std::optional<exposure::Stamp> member = TOLO_TRY(read_any(prepared.bin, prepared.record.binding.names[k]));
    if (!member || *member != *prepared.record.entries[k].sealed) return record_inconsistent();
  }
  // Once the members are in place the row's deletion may reach the disk
  // with the caller's next record write: a stop before that finds every
  // member equal to its seal and deletes the row again.
  TOLO_TRY_VOID(deferred_software_write(prepared.prefix, [&] {
    return delete_software_record(prepared.prefix, build_preparation_record_key(prepared.command));
  }));
  return sync_prefix_directory(prepared.prefix);
}

// Whether temporary `entry` of a switch stands in bin as the switch made
// it: the link to the expected executable, or the regular file it created
// (by its recorded identity; with none recorded yet, still empty).
Result<bool> is_own_temporary(int bin, const exposure::Entry& entry, const exposure::Expected& expected) {
  struct stat st {};
  if (::fstatat(bin, entry.temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail_call_at(bin, entry.temporary, errno);
  }
  if (expected.link) {
    if (!S_ISLNK(st.st_mode)) return false;
    std::optional<exposure::Stamp> link = TOLO_TRY(read_any(bin, entry.temporary));
    return link && link->link && paths_equal(link->content, expected.content);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (!entry.identity) return st.st_size == 0;
  return entry.identity->device == static_cast<std::uint64_t>(st.st_dev) &&
         entry.identity->inode == static_cast<std::uint64_t>(st.st_ino);
}

}  // namespace

Result<void> withdraw_exposure_switch(PrefixAt held, std::string_view command, const exposure::Record& record) {
  if (!is_plain_name(command) || record.schema_version != exposure::kPreparationSchemaVersion) return record_inconsistent();
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));
  auto bin = open_directory_at(prefix.get(), kSwitchBin);
  if (!bin) return fail_call_at(prefix.get(), kSwitchBin, bin.error().value());
  TOLO_TRY_VOID(open_bound_directories(held, record.binding.root_identity, record.binding.bin_identity, prefix.get(),
                                       bin->get()));
  const std::string incoming = fmt::format(".{}.incoming-", command);
  bool removed = false;
  for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
    const exposure::Entry& entry = record.entries[k];
    if (!is_plain_name(entry.temporary) || !entry.temporary.starts_with(incoming)) return record_inconsistent();
    if (!TOLO_TRY(is_own_temporary(bin->get(), entry, record.binding.expected[k]))) continue;
    if (const int err = remove_entry(bin->get(), entry.temporary); err != 0) return fail_write(err, bin->get());
    removed = true;
  }
  if (removed) TOLO_TRY_VOID(sync_prefix_directory(bin->get()));
  TOLO_TRY_VOID(delete_software_record(prefix.get(), build_preparation_record_key(command)));
  return sync_prefix_directory(prefix.get());
}

Result<exposure::Expected> expected_link_entry(std::string_view path) {
  if (!is_valid_utf8(path)) return record_inconsistent();
  return exposure::Expected{path.size(), std::string(path), true, std::nullopt};
}

Result<void> expose_command(PrefixAt held, std::string_view executable_path, std::string_view bin_member_path,
                            std::string_view version, std::string_view command, const Snapshot& predecessor,
                            SnapshotStamps stamps, const MemberSetAside* set_aside) {
  const std::optional<std::string> bin_path = parent_path(bin_member_path);
  if (!bin_path) return record_inconsistent();
  const std::optional<std::string> prefix_path = parent_path(*bin_path);
  if (!prefix_path || prefix_path->empty() || !paths_equal(*prefix_path, held.path)) return record_inconsistent();
  UniqueFd prefix = TOLO_TRY(duplicate_held(held.fd));

  std::optional<std::vector<std::string_view>> below = strip_path_prefix(executable_path, *prefix_path);
  if (!below || below->size() < 2 || (*below)[0] != version) return record_inconsistent();
  std::string member;
  for (std::size_t k = 1; k < below->size(); ++k) member += (k > 1 ? "/" : "") + std::string((*below)[k]);
  if (!is_valid_utf8(member)) return record_inconsistent();

  TOLO_TRY_VOID(verify_exposure_snapshot(predecessor, held, command, stamps));
  const std::string inner = std::string(version) + "/" + member;
  auto payload = observe_regular_payload(prefix.get(), inner);
  if (!payload) return std::unexpected(payload_observation_error(prefix.get(), inner, payload.error()));
  const DigestText executable_sha256 = payload->digest;
  payload->file.reset();
  payload->directory.reset();

  const std::string version_text(version);
  const exposure::Manifest manifest{exposure::kManifestSchemaVersion, version_text, exposure::forward_slashes(inner),
                                    executable_sha256};
  const std::string manifest_json = exposure::write_exposure_manifest_json(manifest);

  auto bin = open_directory_at(prefix.get(), kSwitchBin);
  if (!bin) return fail_call_at(prefix.get(), kSwitchBin, bin.error().value());
  const std::optional<std::string_view> member_name = file_name(bin_member_path);
  if (!member_name || !is_valid_utf8(*member_name)) return record_inconsistent();

  const ExposureNames names = build_exposure_member_names(command);
  exposure::Binding binding;
  binding.root_identity = TOLO_TRY(stat_identity(prefix.get()));
  binding.bin_identity = TOLO_TRY(stat_identity(bin->get()));
  binding.predecessor_digest = sha256_prefixed_hex(encode_snapshot_json(predecessor));
  binding.version = version_text;
  binding.member = member;
  binding.names = {std::string(*member_name), names.version_file(), names.manifest()};
  binding.expected[0] = TOLO_TRY(expected_link_entry(executable_path));
  binding.expected[1] = exposure::Expected{version_text.size(), sha256_prefixed_hex(version_text), false, kMemberFileMode};
  binding.expected[2] =
      exposure::Expected{manifest_json.size(), sha256_prefixed_hex(manifest_json), false, kMemberFileMode};

  std::optional<exposure::Record> pending = TOLO_TRY(load_preparation_record(prefix.get(), command));
  // Each member is the predecessor's, sealed by a switch toward this
  // version, the one this switch makes, or absent; anything else is moved
  // aside as found where the caller says so.
  if (set_aside)
    for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
      std::optional<exposure::Stamp> member =
          TOLO_TRY(read_found_member(bin->get(), binding.names[k], kExposureMemberLimits[k]));
      if (!member || agrees_with_expected(*member, binding.expected[k])) continue;
      if (const std::optional<exposure::Stamp>& before = predecessor.entries[k].stamp; before && *member == *before)
        continue;
      if (pending && pending->binding.bin_identity == binding.bin_identity && pending->entries[k].sealed &&
          *member == *pending->entries[k].sealed)
        continue;
      TOLO_TRY_VOID((*set_aside)(bin->get(), binding.names[k]));
    }
  // A switch that stopped once it had renamed a member, which was deleted
  // or replaced since: its seal can no longer be proved, so the switch is
  // withdrawn (its own temporaries removed) and made again below over what
  // stands.
  if (pending) {
    bool lost = false;
    for (std::size_t k = 0; k < kExposureMemberCount && !lost; ++k) {
      if (!pending->entries[k].sealed || TOLO_TRY(read_any(bin->get(), pending->entries[k].temporary))) continue;
      std::optional<exposure::Stamp> member = TOLO_TRY(read_any(bin->get(), pending->binding.names[k]));
      lost = !member || *member != *pending->entries[k].sealed;
    }
    if (lost) TOLO_TRY_VOID(withdraw_exposure_switch(held, command, *pending));
  }
  if (!TOLO_TRY(software_record_exists(prefix.get(), build_preparation_record_key(command)))) {
    bool current = true;
    for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
      std::optional<exposure::Stamp> stamp = TOLO_TRY(read_any(bin->get(), binding.names[k]));
      current = current && stamp && agrees_with_expected(*stamp, binding.expected[k]);
    }
    if (current) return {};
    if (auto unchanged = check_exposure_current(predecessor, held, command, stamps); !unchanged) {
      // A switch that stopped part way, or before it began, and a member
      // deleted since: each member is still the one found before, this
      // switch's own, or gone, and the switch finishes over what stands.
      for (std::size_t k = 0; k < kExposureMemberCount; ++k) {
        std::optional<exposure::Stamp> member =
            TOLO_TRY(read_bounded_member(bin->get(), binding.names[k], kExposureMemberLimits[k]));
        const std::optional<exposure::Stamp>& before = predecessor.entries[k].stamp;
        if (member && !(before && *member == *before) && !agrees_with_expected(*member, binding.expected[k]))
          return unchanged;
      }
    }
  }

  PreparedSwitch prepared =
      TOLO_TRY(prepare_exposure_switch(*prefix_path, prefix.get(), bin->get(), command, binding));
  // A write the caller deferred is durable before anything is made in bin.
  TOLO_TRY_VOID(commit_deferred_software_writes(prefix.get()));
  TOLO_TRY_VOID(stage_temporaries(prepared, version_text, manifest_json, executable_path));
  return commit_exposure_switch(prepared, predecessor.entries);
}

Result<void> expose_installed_command(const RecordedInstallation& installation) {
  const installation::Record& record = installation.record;
  const std::string executable =
      join_path(join_path(installation.prefix_path, record.version), record.member);
  const std::string bin_member = join_path(join_path(installation.prefix_path, kSwitchBin), record.command);
  // A foreign member found in a damaged exposure is set aside before the
  // switch (expose_installation): the switch expects its name empty.
  Snapshot predecessor = record.launch;
  // A "bin" made again since the stop holds nothing of the one found: the
  // switch starts from it as it stands.
  {
    const int prefix = installation.prefix.get();
    auto bin = open_directory_at(prefix, kSwitchBin);
    if (!bin) return fail_call_at(prefix, kSwitchBin, bin.error().value());
    if (const Identity now = TOLO_TRY(stat_identity(bin->get())); now != predecessor.bin_identity) {
      predecessor.bin_identity = now;
      for (ExposureEntry& entry : predecessor.entries) entry.stamp.reset();
    }
  }
  if (sets_members_aside(record))
    for (std::size_t k = 0; k < predecessor.entries.size(); ++k)
      if (predecessor.entries[k].stamp && is_foreign_member(k, *predecessor.entries[k].stamp))
        predecessor.entries[k].stamp.reset();
  // Whatever stands at a member's name since a stop that is none of the
  // switch's is someone's: set aside as found, as a repair sets aside what
  // it finds there, and named with the rest.
  const int prefix_fd = installation.prefix.get();
  const MemberSetAside set_aside = [&](int bin, std::string_view name) -> Result<void> {
    TOLO_TRY_VOID(commit_deferred_software_writes(prefix_fd));
    return set_aside_entry(prefix_fd, record.quarantine, bin, name, fmt::format("{}/{}", kSwitchBin, name));
  };
  return expose_command(PrefixAt{installation.prefix_path, prefix_fd}, executable, bin_member, record.version,
                        record.command, predecessor, launch_stamps(record), &set_aside);
}

Result<std::vector<std::string>> list_pending_exposure_temporaries(const RecordedInstallation& installation) {
  const installation::Record& record = installation.record;
  TOLO_TRY_VOID(recheck_prefix_and_operation(installation.prefix_path, installation.prefix.get(), record.root_identity,
                                             record.operation));
  std::vector<std::string> names{record.stage, record.quarantine};
  std::optional<exposure::Record> pending =
      TOLO_TRY(load_preparation_record(installation.prefix.get(), record.command));
  if (!pending) return names;
  auto bin = open_directory_at(installation.prefix.get(), kSwitchBin);
  if (!bin) return fail_call_at(installation.prefix.get(), kSwitchBin, bin.error().value());
  if (pending->schema_version != exposure::kPreparationSchemaVersion ||
      pending->binding.root_identity != record.root_identity ||
      pending->binding.bin_identity != TOLO_TRY(stat_identity(bin->get())) ||
      pending->binding.version != record.version || pending->binding.member != record.member)
    return record_inconsistent();
  const std::string incoming = fmt::format(".{}.incoming-", record.command);
  bool listed = false;
  for (const exposure::Entry& entry : pending->entries) {
    if (!is_plain_name(entry.temporary) || !entry.temporary.starts_with(incoming)) return record_inconsistent();
    std::string path = "bin/" + entry.temporary;
    if (std::find(names.begin(), names.end(), path) == names.end()) {
      names.push_back(std::move(path));
      listed = true;
    }
  }
  if (listed && record.phase != installation::Phase::promoted) return record_inconsistent();
  return names;
}

}  // namespace tolo
