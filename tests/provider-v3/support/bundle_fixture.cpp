/*
 * Builds complete bundles for tests, in memory and then on disk. make_manifest describes a set of
 * files, seal_bundle digests that manifest, writes the digest into it and packs it with the
 * records and files through write_stored_zip, and write_and_claim saves the bytes and derives the
 * claim from them. A test that alters the manifest does so between the first two steps, so that
 * the digest covers the change. The archive depends on nothing but member names, data and order,
 * so equal input gives equal bytes.
 */
#include "provider-v3/support/bundle_fixture.hpp"

#include <zlib.h>

#include <fstream>

#include "platform/json/writer.hpp"
#include "storage/digest/digest.hpp"

namespace tolo::test {
namespace {

// Appends the low 16 bits, low byte first as ZIP requires on any host. put32 sends its low half
// first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

json::Array texts(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

std::string write_stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  std::string central;
  for (const auto& [name, data] : members) {
    // Taken before the local header is appended, because the central entry must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    put32(out, 0x04034b50);
    // Method 0 means stored, which is why both sizes below are equal. The date 0x21 is month 1
    // shifted left by 5 plus day 1: 1980-01-01.
    put16(out, 10), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
    put32(out, crc), put32(out, data.size()), put32(out, data.size());
    put16(out, name.size()), put16(out, 0);
    out += name + data;
    put32(central, 0x02014b50);
    put16(central, 0x031E), put16(central, 10), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0x21);
    put32(central, crc), put32(central, data.size()), put32(central, data.size());
    put16(central, name.size()), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
    // The Unix mode sits in the upper half of the external attributes; the 3 in the creator field
    // above tells readers to take it as one.
    put32(central, 0100644u << 16), put32(central, offset);
    central += name;
  }
  // One member "a" holding "hi" takes 30 + 1 + 2 bytes, so its directory starts at 33 and is 46 +
  // 1 bytes long.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, members.size()), put16(out, members.size());
  put32(out, central.size()), put32(out, central_offset), put16(out, 0);
  return out;
}

json::Object make_manifest(const ProjectionProfile& profile, const Files& files, const std::string& scope,
                           const std::string& kind) {
  const std::string id = "component-one";
  const std::string hex(64, 'a');
  std::vector<std::string> paths;
  json::Array declared;
  // The map iterates in sorted order, so the declared files and member_paths list the same paths
  // in the same sequence.
  for (const auto& [path, data] : files) {
    paths.push_back(path);
    json::Object f;
    f.push("path", path);
    f.push("digest", sha256_prefixed_hex(data));
    f.push("byte_length", data.size());
    f.push("mode", 0644);
    f.push("owner", id);
    declared.emplace_back(std::move(f));
  }
  json::Object binding;
  binding.push("profile_id", profile.profile_id);
  binding.push("profile_digest", profile.digest);
  binding.push("target_scope", scope);
  json::Object artifact;
  artifact.push("digest", "sha256:" + hex);
  artifact.push("size_bytes", 64);
  json::Object adaptation;
  adaptation.push("stable_id", id);
  adaptation.push("version", "1.0.0");
  adaptation.push("passport_digest", "sha256:" + hex);
  adaptation.push("adaptation_id", "adaptation_" + hex);
  adaptation.push("projection_artifact", std::move(artifact));
  adaptation.push("provider_component_kind", kind);
  adaptation.push("projection_kind", "native_files");
  adaptation.push("member_paths", texts(paths));
  json::Object entry;
  entry.push("stable_id", id);
  entry.push("component_type", kind);
  json::Object report;
  report.push("entries", json::Array{json::Value(std::move(entry))});

  json::Object m;
  m.push("schema_version", 1);
  m.push("bundle_format", "qarn-bundle/2");
  m.push("protocol_version", 1);
  m.push("harness_id", "tolo");
  if (scope != "global") m.push("target_scope", scope);
  m.push("projection_profile", std::move(binding));
  m.push("component_adaptations", json::Array{json::Value(std::move(adaptation))});
  m.push("bundle_digest", "");
  m.push("conversion_report", std::move(report));
  m.push("files", std::move(declared));
  return m;
}

SealedBundle seal_bundle(json::Object manifest, const Files& files) {
  // The digest cannot cover itself, so it is taken over a copy without that member.
  json::Object rest = manifest;
  rest.erase("bundle_digest");
  const std::string identity = *domain_digest(domains::bundle, json::Value(std::move(rest)));
  manifest.set("bundle_digest", identity);
  std::vector<std::pair<std::string, std::string>> members = {
      {"bundle.json", json::to_compact(json::Value(std::move(manifest)))},
      {"setup-passport.json", R"({"stable_id":"01JFIXTUREPASSPORT00000000","version":"2.0.0"})"},
      {"composition-report.json", "{}"},
      {"conversion-report.json", "{}"},
  };
  // The manifest declares paths without this prefix: "AGENTS.md" is stored as "files/AGENTS.md".
  for (const auto& [path, data] : files) members.emplace_back("files/" + path, data);
  return {write_stored_zip(members), identity};
}

BundleClaim write_and_claim(const std::filesystem::path& path, const SealedBundle& bundle) {
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // caller gets the claim.
  std::ofstream(path, std::ios::binary) << bundle.bytes;
  return BundleClaim{path.string(), "qarn-bundle/2", bundle.bundle_digest, sha256_prefixed_hex(bundle.bytes),
                     bundle.bytes.size()};
}

}  // namespace tolo::test
