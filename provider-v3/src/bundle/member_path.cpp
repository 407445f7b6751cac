/*
 * Decides whether one bundle path may be used, refusing it at the first rule it breaks. Rules on
 * the whole path come first (empty, too long, rooted, drive letter), then each segment between
 * slashes is checked from left to right, and then the whole path is scanned for control characters
 * and backslashes. The file name is compared with credential names last. A path that breaks
 * several rules is therefore reported under the earliest one, so reordering the checks changes
 * which reason a caller sees.
 */
#include "provider-v3/src/bundle/member_path.hpp"

#include <algorithm>
#include <array>

#include "platform/unicode.hpp"

namespace tolo {
namespace {

// Names Windows reserves for devices, whatever the extension or case; the
// superscript digits count as digits there.
constexpr std::array<std::string_view, 28> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6",
    "com7", "com8", "com9", "com¹", "com²", "com³", "lpt1", "lpt2", "lpt3", "lpt4",
    "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "lpt¹", "lpt²", "lpt³",
};

// These match a whole file name, while the prefix and the suffixes below match part of one.
constexpr std::array<std::string_view, 7> kCredentialNames = {".env",    ".netrc",     ".npmrc",      "id_rsa",
                                                               ".pgpass", "id_ed25519", "credentials"};
// The trailing dot keeps the prefix to names such as .env.local; .environment does not match.
constexpr std::string_view kCredentialPrefix = ".env.";
constexpr std::array<std::string_view, 5> kCredentialSuffixes = {".pem", ".key", ".p12", ".pfx", ".keystore"};

bool is_reserved_character(char32_t cp) {
  return cp == U'"' || cp == U'*' || cp == U'<' || cp == U'>' || cp == U'?' || cp == U'|';
}

// Covers U+0000 to U+001F, and U+007F to U+009F. It must be given code points, not bytes: É is
// encoded as C3 89, and its second byte would fall in the upper range.
bool is_control_character(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

ProtocolResult<void> check_segment(std::string_view path, std::string_view segment) {
  // Tested before the bare dot because climbing out has a reason code of its own.
  if (segment == "..") return refuse(ReasonCode::path_escapes_target, "{} climbs out of the target", path);
  // An empty segment comes from a doubled or trailing slash, as in a//b or a/. Later lines rely on
  // this refusal, since segment.back() needs at least one character.
  if (segment.empty() || segment == ".")
    return refuse(ReasonCode::path_not_relative, "{} has an empty or bare-dot segment", path);
  // The limit counts bytes, not characters: 128 letters é take 256 bytes and are refused.
  if (segment.size() > kMaxBundleSegmentBytes)
    return refuse(ReasonCode::limit_exceeded, "{} has a segment longer than 255 bytes", path);

  // Only the part before the first dot counts, in lower case to match the table: NUL.tar.gz gives
  // nul and is refused, while console.txt gives console and passes. Without a dot, find returns
  // npos and the whole segment is the stem.
  const std::string stem = to_lower_default(segment.substr(0, segment.find('.')));
  if (std::find(kDeviceNames.begin(), kDeviceNames.end(), stem) != kDeviceNames.end())
    return refuse(ReasonCode::path_not_relative,
                  "{} has the segment {}, which names the reserved device {} on Windows -- with or without an "
                  "extension, and in any case",
                  path, segment, stem);

  for (std::size_t pos = 0; pos < segment.size();) {
    const std::size_t start = pos;
    // next_code_point moves pos past the character, so start is kept to quote exactly that
    // character in the message.
    const char32_t cp = next_code_point(segment, pos);
    if (is_reserved_character(cp))
      return refuse(ReasonCode::path_not_relative,
                    "{} has the segment {}, which carries {}, one of the characters Windows reserves inside a name",
                    path, segment, segment.substr(start, pos - start));
  }
  // The drive-letter test on the whole path sees only its second byte; this one finds a colon
  // anywhere in a segment.
  if (segment.find(':') != std::string_view::npos)
    return refuse(ReasonCode::path_not_relative,
                  "{} has the segment {}, which carries a colon; on Windows that opens an alternate data stream "
                  "rather than naming a file, wherever in the segment it appears",
                  path, segment);
  if (segment.back() == ' ' || segment.back() == '.')
    return refuse(ReasonCode::path_not_relative,
                  "{} has the segment {}, which ends in a space or a period; Windows does not give a file or "
                  "directory such a name",
                  path, segment);
  return {};
}

bool is_credential_like(std::string_view name) {
  if (std::find(kCredentialNames.begin(), kCredentialNames.end(), name) != kCredentialNames.end()) return true;
  if (name.starts_with(kCredentialPrefix)) return true;
  return std::any_of(kCredentialSuffixes.begin(), kCredentialSuffixes.end(),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

}  // namespace

ProtocolResult<void> validate_bundle_member_path(std::string_view path) {
  if (path.empty()) return refuse(ReasonCode::path_not_relative, "a bundle path is not empty");
  if (path.size() > kMaxBundlePathBytes)
    return refuse(ReasonCode::limit_exceeded, "{} is longer than 1024 bytes", path);
  if (path[0] == '/' || path[0] == '\\' || path[0] == '~')
    return refuse(ReasonCode::path_not_relative, "{} is not relative", path);
  // A colon in second place is refused whatever stands before it, so C:file is caught even without
  // a slash.
  if (path.size() >= 2 && path[1] == ':')
    return refuse(ReasonCode::path_not_relative, "{} carries a drive letter", path);

  // For a/b the first pass checks a and moves start to 2; the second finds no slash, checks b to
  // the end and stops. The exit sits after the check so that the last segment is checked too.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    TOLO_TRY_VOID(check_segment(path, path.substr(start, slash == std::string_view::npos ? path.npos : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  for (std::size_t pos = 0; pos < path.size();)
    if (is_control_character(next_code_point(path, pos)))
      return refuse(ReasonCode::path_not_relative, "{} contains a control character", path);
  // A leading backslash was refused above as not relative, so this catches those further in, such
  // as a\b.
  if (path.find('\\') != std::string_view::npos)
    return refuse(ReasonCode::path_not_relative, "{} uses a backslash separator", path);

  // Only the final segment is compared with the credential names: for certs/server.pem that is
  // server.pem.
  const std::size_t last_slash = path.rfind('/');
  const std::string_view last = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  if (is_credential_like(last))
    return refuse(ReasonCode::special_file_not_allowed, "{} is named like a credential and is refused by name",
                  path);
  return {};
}

}  // namespace tolo
