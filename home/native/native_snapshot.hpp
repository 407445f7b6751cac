#pragma once
// Native snapshots: the exact inventory of the agent's native files under a
// set of roots in a home — every directory and regular file with its
// permission bits, and a file's content digest. A snapshot either covers its
// tree exactly or refuses (symbolic links and special files are refused).
// Backups store one to preserve a home's whole native configuration, plans
// bind to its digest, and restore puts a home back to one.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "storage/digest/digest.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The directory a snapshot's relative paths start from. Every capture made
// here is rooted at the target; "parent" is only ever read.
enum class BaseRoot : std::uint8_t { target, parent };

std::string_view display_base_root(BaseRoot root);
// "target" or "parent" exactly; anything else is an unknown variant.
json::Decoded<BaseRoot> visit_base_root(const json::Value& value);

struct NativeSnapshot {
  // A captured entry: a regular file's content digest (none for a
  // directory) and its mode masked with 0o7777.
  struct Member {
    std::optional<DigestText> digest;
    std::uint32_t permissions = 0;
    bool operator==(const Member&) const = default;
  };

  BaseRoot base_root = BaseRoot::target;
  std::vector<std::string> roots;     // sorted bytewise, no duplicates
  std::vector<std::string> excluded;  // sorted bytewise, no duplicates
  std::map<std::string, Member> entries;  // relative path -> member, bytewise order

  bool operator==(const NativeSnapshot&) const = default;
};

// {"base_root" only when parent, "roots", "excluded", "entries": {path:
// {"digest": text or null, "permissions": n}}}: the form backup slot records
// store and the digest covers.
json::Value native_snapshot_to_json(const NativeSnapshot& snapshot);

// The reader of that form: "roots", "excluded" and "entries" required, an
// absent "base_root" meaning target, a member's "permissions" required and an
// absent or null "digest" meaning a directory. Paths are not checked here.
json::Decoded<NativeSnapshot> native_snapshot_from_json(const json::Value& value);

// The domain digest of the JSON form under "olvent.native-snapshot.v1";
// integrity_mismatch "cannot encode native snapshot" when it cannot be built.
Result<DigestText> native_snapshot_digest(const NativeSnapshot& snapshot);

// Captures `home` over `roots` minus `excluded`. Roots and excluded paths
// must be durable relative paths; both lists are sorted and deduplicated, and
// a root below another root, at an excluded path or below one is dropped. A
// root that does not exist contributes nothing; a symbolic link on the way to
// a root, or a link or special file beneath one, is refused. A directory
// that has an excluded path beneath it gets no entry of its own.
Result<NativeSnapshot> capture_native_snapshot(std::string_view home, const std::vector<std::string>& roots,
                                               const std::vector<std::string>& excluded);

// Passes exactly when a fresh capture of `root` over the snapshot's roots and
// exclusions equals the snapshot (base root aside); else integrity_mismatch
// "native snapshot inventory does not match".
Result<void> check_snapshot_inventory(const NativeSnapshot& snapshot, std::string_view root);

// Copies every member from `source` (which must match the snapshot) to the
// same relative path beneath `destination`, never writing through a link:
// directories are created, files written by atomic replacement and given
// their recorded permissions, directory permissions set last (deepest first)
// so a read-only directory blocks nothing. Both trees are checked against
// the snapshot again at the end.
Result<void> copy_snapshot_members(const NativeSnapshot& snapshot, std::string_view source,
                                   std::string_view destination);

// Puts `home` back to the snapshot from `source`: checks the source, removes
// everything the home now holds under the snapshot's roots (excluded paths
// untouched), then copies the members back.
Result<void> apply_native_snapshot(const NativeSnapshot& snapshot, std::string_view source, std::string_view home);

// chmod of a copied member, refusing a symbolic link at the path.
Result<void> set_snapshot_member_permissions(std::string_view path, std::uint32_t permissions);

}  // namespace tolo
