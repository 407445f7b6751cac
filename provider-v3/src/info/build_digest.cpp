/*
 * Derives the build digest by putting five identity values into a JSON object, writing it in
 * canonical form and hashing that text, so a change to one of the values changes the digest.
 */
#include "provider-v3/src/info/build_digest.hpp"

#include "platform/json/reader.hpp"

namespace tolo {

ProtocolResult<DigestText> compute_provider_build_digest(const HarnessDescriptor& descriptor) {
  auto kit = json::read(descriptor.kit_identity);
  if (!kit)
    return std::unexpected(
        ProtocolError::declaration(fmt::format("the vendored kit identity is unreadable: {}", kit.error().display())));
  json::Object identity;
  identity.push("provider_id", descriptor.provider_id);
  identity.push("provider_version", descriptor.version);
  identity.push("protocol_version", 3);
  identity.push("harness_id", descriptor.harness_id);
  // A kit identity without this key still gives a digest, with an explicit null in its place, so
  // the object keeps the same five members.
  const json::Value* aggregate = kit->find("aggregate_digest");
  identity.push("kit_aggregate_digest", aggregate ? *aggregate : json::Value(nullptr));
  auto canonical = canonical_json(json::Value(std::move(identity)));
  if (!canonical) return std::unexpected(ProtocolError::declaration(canonical.error().message));
  return sha256_prefixed_hex(*canonical);
}

}  // namespace tolo
