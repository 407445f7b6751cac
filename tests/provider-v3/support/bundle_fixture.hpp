#pragma once
// Small bundles for the bundle tests: a stored, reproducible ZIP writer and a
// valid manifest for a given projection profile that a test then bends.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "provider-v3/src/argv/provider_request.hpp"
#include "provider-v3/src/info/projection_profile.hpp"

namespace tolo::test {

using Files = std::map<std::string, std::string>;

// A stored ZIP of the members in order, with pinned timestamps and a Unix creator.
std::string write_stored_zip(const std::vector<std::pair<std::string, std::string>>& members);

// A manifest that binds `profile` under `scope` ("global", "project" or
// "user_root") and declares `files` as owned by one component of `kind`.
json::Object make_manifest(const ProjectionProfile& profile, const Files& files, const std::string& scope,
                           const std::string& kind);

struct SealedBundle {
  std::string bytes;
  std::string bundle_digest;
};

// The archive for a manifest: its identity sealed in, the four records, the files.
SealedBundle seal_bundle(json::Object manifest, const Files& files);

// Writes the bundle to `path` and gives the claim that names it truthfully.
BundleClaim write_and_claim(const std::filesystem::path& path, const SealedBundle& bundle);

}  // namespace tolo::test
