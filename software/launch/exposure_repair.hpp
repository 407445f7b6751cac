#pragma once
// What puts right an exposure that launch refused, named as it runs. Read
// by path from the prefix as it stands, like the listing: no lock, no store,
// and never failing (what cannot be read names nothing).

#include <optional>
#include <string>
#include <string_view>

#include "model/harness_descriptor.hpp"

namespace tolo {

struct ExposureRepair {
  enum class Kind : std::uint8_t {
    // bin holds none of the three members, and versions are installed:
    // rollback exposes one of them.
    rollback,
    // bin holds some of the members, or one of a form the switch never
    // writes: an install of the version they name sets aside what does not
    // belong there and exposes that version again.
    install,
    // A software operation is pending in the prefix's store: only its own
    // plan (or a rollback finishing a stopped rollback) gets past it.
    pending,
    // bin is a symbolic link and no store keeps a receipt: the link is
    // moved out of the prefix.
    move_out,
  };
  Kind kind;
  // "rollback --to {v} --prefix {P} exposes the installed {v}" (each listed
  // version's command joined by " or " when several are installed, "...
  // exposes that installed version"), or "plan-operation --target {T}
  // --prefix {P} --json --operation software_install --software-version {v}
  // (with the caller's --provider-release-digest, --operation-id and
  // --expires-at), then apply-operation with that plan and the archive it
  // names, installs {v} again and exposes it, setting aside what it finds
  // changed".
  std::string text;
};

// The way out of a pending operation (pending_software_way_out) comes
// before any other, as every other is refused while it is pending.
// The repair of `prefix`'s exposure of the release catalog's command, for a
// launch with `target` (made absolute against the working directory when it
// is not). Only versions the release catalog holds are named. None when the
// prefix holds no software store of this provider's (nothing it installed
// there) and bin is not a link, when bin is not a directory or holds a member an install could
// not set aside, when nothing is installed, or when the members name no such
// version.
std::optional<ExposureRepair> find_exposure_repair(const ReleaseCatalog& catalog, std::string_view target,
                                                   std::string_view prefix);

}  // namespace tolo
