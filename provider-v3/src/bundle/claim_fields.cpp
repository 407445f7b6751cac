/*
 * Copies four fields of a bundle claim into a JSON answer as they were claimed, checking none of
 * them.
 */
#include "provider-v3/src/bundle/claim_fields.hpp"

namespace tolo {

void insert_bundle_claim_fields(json::Object& response, const BundleClaim& claim) {
  response.push("bundle_format", claim.bundle_format);
  response.push("bundle_digest", claim.bundle_digest);
  response.push("artifact_digest", claim.artifact_digest);
  response.push("bundle_size", claim.bundle_size);
}

}  // namespace tolo
