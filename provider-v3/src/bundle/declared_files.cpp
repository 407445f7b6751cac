/*
 * Holds a bundle's manifest against the archive members that came with it, then against the layout
 * of the agent's home. The first check settles the limits, hashes the payload on several threads,
 * and walks the manifest in order, so the refusal given does not depend on which thread finished
 * first. It yields a set keyed by path, which the second check takes to judge the paths alone:
 * where they lie, whether they collide, and how long their names are. Both stop at the first
 * refusal, and neither writes a file.
 */
#include "provider-v3/src/bundle/declared_files.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <system_error>
#include <thread>

#include "platform/processors.hpp"
#include "platform/unicode.hpp"
#include "provider-v3/src/bundle/member_path.hpp"
#include "storage/atomic/staging.hpp"
#include "storage/digest/digest.hpp"

namespace tolo {
namespace {

// A manifest can tighten a limit but not raise it: against a cap of 100, a declared 10 gives 10, a
// declared 500 gives 100, and no declaration gives 100. A declared 0 counts as a limit of zero,
// not as absent.
std::uint64_t effective(const std::optional<std::uint64_t>& declared, std::uint64_t cap) {
  return declared ? std::min(*declared, cap) : cap;
}

// The bare prefix and names ending in a slash do not count, so directory entries need no
// declaration and cannot stand in for a declared file.
bool is_payload_member(std::string_view name) {
  return name.starts_with(kPayloadPrefix) && name.size() > kPayloadPrefix.size() && !name.ends_with('/');
}

bool is_native_directory(const HarnessDescriptor& descriptor, std::string_view name) {
  return std::find(descriptor.native_directories.begin(), descriptor.native_directories.end(), name) !=
         descriptor.native_directories.end();
}

// The digest of each payload member the manifest declares at its declared
// length and within the file limit, each path once, hashed on a few threads:
// hashing is most of what checking a large bundle costs, and the members do
// not depend on each other. Only the work is shared out; the checks below
// still take the files one by one, in the manifest's order.
std::map<std::string_view, DigestText> hash_declared_members(const bundle::Manifest& manifest,
                                                             const std::map<std::string_view, std::string_view>& payload,
                                                             std::uint64_t max_file_bytes) {
  std::vector<std::pair<std::string_view, std::string_view>> work;  // path, bytes
  std::set<std::string_view> queued;
  // Files that fail these tests are skipped without a word; the loop in `check_declared_files`
  // repeats the tests and refuses them in its own order.
  for (const auto& file : manifest.files) {
    const auto member = payload.find(file.path);
    if (member == payload.end() || file.byte_length > max_file_bytes || member->second.size() != file.byte_length)
      continue;
    if (queued.insert(member->first).second) work.emplace_back(member->first, member->second);
  }
  // Sized before any thread starts, so the vector never reallocates and each thread writes only
  // the slots whose index it drew from `next`; no lock is needed.
  std::vector<DigestText> digests(work.size());
  std::atomic<std::size_t> next{0};
  auto hash = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) digests[i] = sha256_prefixed_hex(work[i].second);
  };
  // With 4 usable processors the bound is 3, so two helpers join the caller and one processor
  // stays free; with 8 or more it is 7, giving at most six helpers. With 1 or 2 there are none,
  // and there are never more threads than members to hash.
  const std::size_t usable = usable_processors();
  std::vector<std::thread> helpers;
  // The caller hashes too; the artifact's digest may still be at work.
  for (std::size_t i = 1; i < std::clamp<std::size_t>(usable > 1 ? usable - 1 : 1, 1, 7) && i < work.size(); ++i) {
    // An exception leaving this loop would destroy helpers that are still joinable, which ends the
    // process.
    try {
      helpers.emplace_back(hash);
    } catch (const std::system_error&) {
      break;  // fewer helpers, the same digests
    }
  }
  hash();
  // The helpers use this function's locals by reference, and their digests may be read only after
  // the join.
  for (std::thread& helper : helpers) helper.join();

  std::map<std::string_view, DigestText> out;
  for (std::size_t i = 0; i < work.size(); ++i) out.emplace(work[i].first, std::move(digests[i]));
  return out;
}

}  // namespace

ProtocolResult<DeclaredFileSet> check_declared_files(const bundle::Manifest& manifest,
                                                     const std::vector<BundleMember>& members,
                                                     std::uint64_t artifact_length) {
  const std::uint64_t max_files = effective(manifest.limits.max_files, bundle_caps::max_files);
  // The limits on count and artifact length are settled before any hashing, so an oversized bundle
  // is turned away cheaply.
  if (manifest.files.size() > max_files)
    return refuse(ReasonCode::limit_exceeded, "{} files declared against a limit of {}", manifest.files.size(),
                  max_files);
  const std::uint64_t max_bundle_bytes = effective(manifest.limits.max_bundle_bytes, bundle_caps::max_bundle_bytes);
  if (artifact_length > max_bundle_bytes)
    return refuse(ReasonCode::limit_exceeded, "the artifact is {} bytes against a limit of {}", artifact_length,
                  max_bundle_bytes);
  const std::uint64_t max_file_bytes = effective(manifest.limits.max_file_bytes, bundle_caps::max_file_bytes);

  // Member names are unique by now, so each payload path appears once.
  std::map<std::string_view, std::string_view> payload;
  for (const auto& member : members)
    if (is_payload_member(member.name)) payload.emplace(member.name.substr(kPayloadPrefix.size()), member.data);

  DeclaredFileSet result;
  // A path declared again is not hashed again: a manifest repeating one
  // large file would otherwise cost a hash per repetition.
  std::map<std::string_view, DigestText> digests = hash_declared_members(manifest, payload, max_file_bytes);
  std::map<std::string, std::string_view, std::less<>> lowered_paths;  // lower-cased path -> first declared path
  for (const auto& file : manifest.files) {
    const std::string_view path = file.path;
    TOLO_TRY_VOID(validate_bundle_member_path(path));
    switch (file.kind) {
      case bundle::BundleFileKind::file: break;
      case bundle::BundleFileKind::symlink:
      case bundle::BundleFileKind::hardlink:
        return refuse(ReasonCode::link_not_allowed, "{} is declared as a link, which is never materialized",
                      path);
      case bundle::BundleFileKind::special:
      case bundle::BundleFileKind::unrecognised:
        return refuse(ReasonCode::special_file_not_allowed, "{} is declared as neither a file nor a link",
                      path);
    }
    if (file.mode != 0644 && file.mode != 0755)
      return refuse(ReasonCode::unsupported_native_surface, "{} declares mode {:o}, which is not allowed",
                    path, file.mode);
    if (file.byte_length > max_file_bytes)
      return refuse(ReasonCode::limit_exceeded, "{} is larger than the declared file limit", path);

    // `try_emplace` keeps the first spelling: after "a/B", a path "a/b" finds that entry and is
    // refused, since both would land on one file where the file system ignores case. An exact
    // repeat passes here and is caught when it is inserted into `result`.
    auto [earlier, fresh] = lowered_paths.try_emplace(to_lower_default(path), path);
    if (!fresh && earlier->second != path)
      return refuse(ReasonCode::path_duplicate, "{} and {} differ only in case", path,
                    earlier->second);

    const auto member = payload.find(path);
    if (member == payload.end())
      return refuse(ReasonCode::digest_mismatch, "the manifest declares {}, which the archive does not carry",
                    path);
    const std::string_view data = member->second;
    if (data.size() != file.byte_length)
      return refuse(ReasonCode::digest_mismatch, "{} is {} bytes, not {}", path, data.size(),
                    file.byte_length);
    // A file that got this far met the conditions for being hashed ahead, so its digest is
    // normally found. A repeated path reuses it, but is still compared with the digest its own
    // entry declares.
    auto digest = digests.find(path);
    if (digest == digests.end()) digest = digests.emplace(path, sha256_prefixed_hex(data)).first;
    if (digest->second != file.digest)
      return refuse(ReasonCode::digest_mismatch, "{} does not hash to the digest that declares it", path);
    if (!result.emplace(std::string(path), DeclaredFile{data, file.mode, digest->second}).second)
      return refuse(ReasonCode::path_duplicate, "{} is declared twice", path);
  }

  // The loop above showed that each declared file is in the archive; this is the other direction,
  // so that nothing undeclared under the payload prefix goes unnoticed.
  for (const auto& [path, data] : payload)
    if (!result.contains(path))
      return refuse(ReasonCode::unsupported_native_surface, "the archive carries {}, which the manifest does not declare",
                    path);
  return result;
}

ProtocolResult<void> check_declared_layout(const DeclaredFileSet& files, const HarnessDescriptor& descriptor) {
  for (const auto& [path, file] : files) {
    // Without a slash `find` gives npos, and `top` is then the whole path. If "skills" is a native
    // directory and "notes" is not, "skills/a" and "notes" pass, while "skills" and "notes/a" are
    // refused.
    const std::size_t slash = path.find('/');
    const std::string_view top = std::string_view(path).substr(0, slash);
    if (slash == std::string::npos && is_native_directory(descriptor, top))
      return refuse(ReasonCode::unsupported_native_surface,
                    "{} is declared as a file, but {} is a directory of the agent's home; a bundle declares files "
                    "beneath it",
                    path, top);
    if (slash != std::string::npos && !is_native_directory(descriptor, top))
      return refuse(ReasonCode::unsupported_native_surface,
                    "{} lies beneath {}, which is a file of the agent's home, not a directory", path, top);

    // Paths beneath this one sort after it, though not always right after
    // ("a-b" and "a.b" come between "a" and "a/b"): look for "path/".
    const std::string as_directory = path + '/';
    // One lookup is enough: keys starting with "a/" sort together, so the first key not below "a/"
    // either starts with it or no key does.
    if (auto below = files.lower_bound(as_directory); below != files.end() && below->first.starts_with(as_directory))
      return refuse(ReasonCode::path_duplicate, "{} is declared as a file and as the directory holding {}",
                    path, below->first);

    // For a path without a slash, npos + 1 wraps to 0 and the whole path is the name.
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    // Checked ahead of time because a name can be legal itself and still have no room for the
    // longer staging name. The length is in bytes, so non-ASCII characters count more than once.
    if (name.size() > kMaxStageableNameBytes)
      return refuse(ReasonCode::limit_exceeded,
                    "{} ends in a name of {} bytes; a file is written under a staging name {} bytes longer, and "
                    "this system allows names of at most {} bytes",
                    path, name.size(), NAME_MAX - kMaxStageableNameBytes, NAME_MAX);
  }
  return {};
}

}  // namespace tolo
