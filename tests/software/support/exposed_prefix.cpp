/*
 * Builds a prefix inside a scratch directory so that tests start from a known installed state.
 * install writes one version's program, and expose makes the bin entries name that version. The
 * two are independent: expose does not look for the program, and a second call switches bin to
 * another version.
 */
#include "software/support/exposed_prefix.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tolo::test {

// dir_ must stay declared before prefix_, because prefix_ is computed from it.
ExposedPrefix::ExposedPrefix() : prefix_(dir_.at("p")) { dir_.mkdir("p"); }

std::string ExposedPrefix::at(std::string_view relative) const { return prefix_ + "/" + std::string(relative); }

void ExposedPrefix::install(std::string_view version, std::string_view content, mode_t mode) const {
  write_file(at(fmt::format("{}/tolo/tolo", version)), content, mode);
}

void ExposedPrefix::expose(std::string_view version, std::string_view digest) const {
  dir_.mkdir("p/bin");
  const std::string command = at("bin/tolo");
  ::unlink(command.c_str());
  // symlink fails with EEXIST on a taken name, hence the unlink before it, whose failure on a
  // first call is ignored.
  EXPECT_EQ(::symlink(at(fmt::format("{}/tolo/tolo", version)).c_str(), command.c_str()), 0);
  write_file(at("bin/.tolo.version"), version, 0600);
  // The link target carries the prefix path; the manifest's executable is relative to the prefix.
  write_manifest(manifest_json(version, fmt::format("{}/tolo/tolo", version), digest));
}

void ExposedPrefix::write_manifest(std::string_view bytes) const {
  write_file(at("bin/.tolo.manifest.json"), bytes, 0600);
}

std::string manifest_json(std::string_view version, std::string_view executable, std::string_view digest,
                          unsigned schema) {
  return fmt::format(R"({{"schema_version":{},"version":"{}","executable":"{}","executable_sha256":"{}"}})", schema,
                     version, executable, digest);
}

}  // namespace tolo::test
