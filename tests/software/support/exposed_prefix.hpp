#pragma once
// A prefix laid out by hand as an install leaves it: version trees holding
// the program at <version>/tolo/tolo, and in bin the command (a link to the
// executable), the version file and the exposure manifest. Digests are
// given by the tests, computed apart from the code under test.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/scratch.hpp"

namespace tolo::test {

// "payload\n" and its SHA-256, computed with Python's hashlib.
inline constexpr std::string_view kPayload = "payload\n";
inline constexpr std::string_view kPayloadDigest =
    "sha256:d4e4877bac978b7952f0d544fc52ebff5411d351d129f1f056fa43f11da9af2b";

class ExposedPrefix {
 public:
  // The prefix directory, created empty.
  ExposedPrefix();

  const std::string& path() const { return prefix_; }
  std::string at(std::string_view relative) const;
  const Scratch& scratch() const { return dir_; }

  // <version>/tolo/tolo with `content`.
  void install(std::string_view version, std::string_view content = kPayload, mode_t mode = 0755) const;
  // The three bin members naming <version>/tolo/tolo with `digest`.
  void expose(std::string_view version, std::string_view digest = kPayloadDigest) const;
  // Replaces the manifest's bytes.
  void write_manifest(std::string_view bytes) const;

 private:
  Scratch dir_;
  std::string prefix_;
};

// The manifest as the installer writes it.
std::string manifest_json(std::string_view version, std::string_view executable, std::string_view digest,
                          unsigned schema = 1);

}  // namespace tolo::test
