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

// The JSON writers (compact, members in declared order) and the values they
// write, shared with the installation and removal records.
std::string write_receipt_json(const Receipt& receipt);
json::Value receipt_value(const Receipt& receipt);
json::Value entries_value(std::span<const receipt::Entry> entries);

// The readers: every member required once and nothing else, in an object or
// an array of the values in declared order.
Result<Receipt> load_receipt(std::string_view payload);
std::optional<Receipt> deserialize_receipt(const json::Value& value);
std::optional<std::vector<receipt::Entry>> deserialize_entries(const json::Value& value);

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

// The tree open at `tree` has the receipt's tree identity and stage digest;
// gives that digest.
Result<DigestText> verify_tree_identity_and_digest(const Receipt& receipt, int tree);

}  // namespace tolo
