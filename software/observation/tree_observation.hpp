#pragma once
// Reading a directory tree below an open handle in one fixed order and under
// fixed bounds, and folding what is seen into a SHA-256 digest: per entry
// its relative path, kind, permission bits and payload (a file's content
// digest, a link's target). Three digests share the walk, each under its own
// domain:
//
//   stage            one version tree, optionally with its entry list (what a
//                    receipt records);
//   prefix           the whole prefix, as a software plan binds it;
//   operation scope  the prefix around an admitted operation, with the
//                    device and inode of every directory folded in.
//
// A walk refuses a tree that changes while it is read, that holds anything
// but directories, regular files and symbolic links (never followed), or
// that exceeds its limits (depth 64, 65,536 names, 20 seconds, 8 GiB of
// content, names and paths of 8,192 bytes): every such refusal is the
// observation-limits error. Modification times and identities only serve
// the stability checks; they never enter a stage or prefix digest.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "software/observation/tree_entry.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

inline constexpr std::string_view kStageDomain = "olvent:software-stage:v1";
inline constexpr std::string_view kPrefixDomain = "olvent:software-prefix:v1";
inline constexpr std::string_view kOperationScopeDomain = "olvent:software-operation-scope:v1";

// The target control directory's name: every prefix walk leaves it out at
// the top level, beside ".olvent-software".
inline constexpr std::string_view kPrefixControlName = ".tolo-setup-system";

inline constexpr std::size_t kObservationDepthLimit = 64;
inline constexpr std::uint64_t kObservationNameLimit = 65'536;
inline constexpr std::size_t kObservationPathBytes = 8'192;
inline constexpr std::uint64_t kObservationContentLimit = std::uint64_t{8} << 30;
inline constexpr std::uint64_t kInventoryLimit = 16'777'216;
inline constexpr std::size_t kRecordedEntryLimit = 65'537;
inline constexpr std::size_t kRecordedPathNames = 65;

// The stage digest of the tree below the open directory `tree`.
Result<DigestText> digest_stage_tree(int tree);

// The stage digest with the entries seen, in walk order (the root first).
// The list digested again must give the same digest.
struct StageObservation {
  DigestText digest;
  std::vector<receipt::Entry> entries;
};
Result<StageObservation> check_stage_digest(int tree);

struct PrefixObservation {
  DigestText digest;
  bool present = false;  // the prefix exists as a directory
  bool empty = true;     // absent, or holding nothing but the two names left out
};

// The prefix digest of the absolute path `prefix`, leaving out `control`
// (one plain name) and ".olvent-software" at its top level. A missing
// prefix has a digest of its own; a prefix that is a link, that ends in ".."
// or is "/" is refused. The store directory's contents are checked first.
Result<PrefixObservation> observe_prefix_digest(std::string_view prefix, std::string_view control);
// The same digest of the prefix held open at `prefix`, which is present.
Result<PrefixObservation> observe_held_prefix_digest(int prefix, std::string_view control);

// The permission bits an operation-scope digest takes for the prefix
// directory itself and for its top-level "bin" in place of the ones they
// have; none takes them as they are.
struct ScopeModes {
  std::optional<std::uint32_t> root;
  std::optional<std::uint32_t> bin;
  // The identity fed for the top-level "bin" in place of its own, and, with
  // the mode above, an absent "bin" taken as that directory left empty: a
  // stopped operation that makes its bin again compares the prefix outside
  // it as it was admitted.
  std::optional<Identity> bin_identity;
};

// The operation-scope digest of the prefix open at `prefix`: `excluded` and
// (when it is not empty) ".olvent-software" left out at the top level, each
// of `paths` left out with everything below it, with `skip_bin` no entry
// (and no identity) for the top-level "bin" directory itself, and the modes
// of the prefix and "bin" as `modes` gives them.
Result<DigestText> digest_operation_scope(int prefix, std::string_view excluded, std::vector<std::string> paths,
                                          bool skip_bin, const ScopeModes& modes = {});

// The stage digest recomputed from a recorded entry list, which must be 1 to
// 65,537 entries, the root directory first, every parent before its
// children, no path twice, file payloads of 64 lower-case hex digits.
Result<DigestText> digest_receipt_entries(std::span<const receipt::Entry> entries);

}  // namespace tolo
