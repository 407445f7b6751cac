#pragma once
// The four claims of a bundle as answers echo them; the path is never echoed.

#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"

namespace tolo {

// Appends "bundle_format", "bundle_digest", "artifact_digest" (texts) and
// "bundle_size" (a number), in this order.
void insert_bundle_claim_fields(json::Object& response, const BundleClaim& claim);

}  // namespace tolo
