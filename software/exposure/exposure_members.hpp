#pragma once
// A prefix exposes one installed version as a command in <prefix>/bin
// through exactly three members, always handled in this order: the command
// itself (a link to the version's executable), the version file and the
// exposure manifest. Here are their names and read limits, the stamp that
// records one member as observed, and the snapshot that records all three.
// Their JSON forms, which several store records share, stand in
// software/records/record_json; the switch that changes the members and its
// records stand beside these in software/exposure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs/identity.hpp"

namespace tolo {

inline constexpr std::size_t kExposureMemberCount = 3;

// The most bytes each member may have, by member index: a hashed payload
// (or a link's target), the version file, the manifest.
inline constexpr std::uint64_t kExposurePayloadLimit = std::uint64_t{8} << 30;
inline constexpr std::uint64_t kExposureVersionFileLimit = 1024;
inline constexpr std::uint64_t kExposureManifestLimit = 16384;
inline constexpr std::array<std::uint64_t, kExposureMemberCount> kExposureMemberLimits = {
    kExposurePayloadLimit, kExposureVersionFileLimit, kExposureManifestLimit};

// The three member names for a command, in member order: "<cmd>",
// ".<cmd>.version", ".<cmd>.manifest.json".
struct ExposureNames {
  std::array<std::string, kExposureMemberCount> names;

  const std::string& command() const { return names[0]; }
  const std::string& version_file() const { return names[1]; }
  const std::string& manifest() const { return names[2]; }
};

ExposureNames build_exposure_member_names(std::string_view command);

// The prefix-relative paths a step on `version` may touch: the version tree
// and the three members, "bin/<cmd>", "bin/.<cmd>.version",
// "bin/.<cmd>.manifest.json".
std::array<std::string, 4> build_exposure_member_paths(std::string_view command, std::string_view version);

namespace exposure {

// One member as observed, without following a link.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t length = 0;  // for a link, the byte length of its target
  std::uint32_t mode = 0;    // permission bits, & 07777
  bool link = false;
  std::string content;  // a link's target text, or a file's DigestText
  // A directory, found where an exposure found damaged has a member: known by
  // its device and inode alone (length and mode 0, no content), since what
  // it holds is someone's and never looked at.
  bool directory = false;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of a directory with identity `identity`.
inline Stamp directory_stamp(const Identity& identity) {
  return Stamp{identity.device, identity.inode, 0, 0, false, {}, true};
}

inline bool same_stamp(const Stamp& a, const Stamp& b) { return a == b; }

}  // namespace exposure

// One member of a snapshot: its name and its stamp, none when it was absent.
struct ExposureEntry {
  std::string name;
  std::optional<exposure::Stamp> stamp;

  friend bool operator==(const ExposureEntry&, const ExposureEntry&) = default;
};

// The whole exposure at one moment: the prefix and bin directories and the
// three members in member order, all stamped or none.
struct Snapshot {
  Identity root_identity;
  Identity bin_identity;
  std::vector<ExposureEntry> entries;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Whether member `index` is of a form the switch never puts there: a
// directory, a regular file at the command's own name, a link at the version
// file or the manifest. In an exposure found damaged such a member is
// someone's, and it is set aside rather than removed or replaced.
inline bool is_foreign_member(std::size_t index, const exposure::Stamp& stamp) {
  return stamp.directory || (index == 0 ? !stamp.link : stamp.link);
}

// Whether the snapshot holds such a member.
inline bool holds_foreign_member(const Snapshot& snapshot) {
  for (std::size_t k = 0; k < snapshot.entries.size(); ++k)
    if (snapshot.entries[k].stamp && is_foreign_member(k, *snapshot.entries[k].stamp)) return true;
  return false;
}

}  // namespace tolo
