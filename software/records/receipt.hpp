#pragma once
// Installation receipts: the durable proof that one version tree under a
// prefix is a complete, verified installation of one version of one
// command. A receipt is the 'receipt' row (command, version) of the software
// store; an installation writes it once the promoted tree was observed, and
// every later step trusts a version tree only while the tree still has the
// recorded identity and stage digest.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json/decode.hpp"
#include "platform/json/value.hpp"
#include "software/observation/tree_entry.hpp"
#include "storage/digest/digest.hpp"
#include "storage/fs/identity.hpp"

namespace tolo {

inline constexpr std::uint32_t kReceiptSchemaVersion = 1;

struct Receipt {
  std::uint32_t schema_version = kReceiptSchemaVersion;
  std::string command;
  std::string version;
  std::string member;  // the version tree's name under the prefix
  DigestText artifact_sha256;
  DigestText tree_digest;
  std::vector<receipt::Entry> entries;
  Identity root_identity;
  Identity tree_identity;

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The receipt's compact text, members in declared order.
std::string write_receipt_json(const Receipt& receipt);

// The readers: every member required once and nothing else, in an object or
// an array of the values in declared order.
Result<Receipt> load_receipt(std::string_view payload);

// A receipt as a member of another record (a removal keeps it whole).
struct ReceiptCodec {
  static json::Value encode(const Receipt& receipt);
  static json::Decoded<Receipt> decode(const json::Value& value);
};

// One entry of a receipt, {"path","kind","mode","payload"} (an installation
// record keeps the entries of the tree it displaces).
struct ReceiptEntryCodec {
  static json::Value encode(const receipt::Entry& entry);
  static json::Decoded<receipt::Entry> decode(const json::Value& value);
};

// Schema 1, the requested command and version, the prefix open at `prefix`
// is the recorded root, digest texts, a plain relative member, and entries
// that digest to the tree digest.
Result<void> validate_receipt(const Receipt& receipt, int prefix, std::string_view command, std::string_view version);

// Upserts the receipt under (receipt, command, version).
Result<void> write_software_receipt(int prefix, std::string_view command, std::string_view version,
                                    const Receipt& receipt);
// The receipt of (command, version), none without a store or row.
Result<std::optional<Receipt>> load_software_receipt(int prefix, std::string_view command, std::string_view version);

// The domain digest of the receipt under "olvent-software-receipt/1".
Result<DigestText> compute_receipt_digest(const Receipt& receipt);

// The tree open at `tree` holds nothing but entries recorded in `recorded`,
// each with the same mode, kind and payload (recorded entries already gone
// are accepted). Gives the entries observed, in walk order.
Result<std::vector<receipt::Entry>> check_tree_against_entries(int tree, std::span<const receipt::Entry> recorded);

// The same, giving none for a tree that holds anything else (an entry not
// recorded, or recorded with another mode, kind or payload). A tree that
// cannot be observed is an error, never a difference.
Result<std::optional<std::vector<receipt::Entry>>> observe_recorded_entries(int tree,
                                                                            std::span<const receipt::Entry> recorded);

// Whether the tree open at `tree` has the receipt's tree identity and stage
// digest. A tree that cannot be observed is an error, never a difference.
Result<bool> tree_matches_receipt(const Receipt& receipt, int tree);

// The tree open at `tree` has the receipt's tree identity and stage digest;
// gives that digest.
Result<DigestText> verify_tree_identity_and_digest(const Receipt& receipt, int tree);

}  // namespace tolo
