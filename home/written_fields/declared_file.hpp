#pragma once
// Writing one declared file of a setup into a target, and taking back what
// the provider wrote at one recorded path, without destroying what the user
// added: with field ownership a JSON file is merged and withdrawn member by
// member (the members recorded in the written-fields record), and the
// instruction file keeps the consumer's marked region. Without it (a copy
// put back) every file is written and withdrawn whole.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "platform/errors.hpp"
#include "storage/tree/tree_digest.hpp"

namespace tolo {

class HeldDirectories;

// Writes `content` at `relative` in the target. With `field_ownership` set,
// an existing JSON object (by extension) has the declared object merged into
// it: the declared members replace or join the existing ones, and every
// other byte of the file stays as it was; the record keeps the members
// owned, the user's values they replaced and whether the file was the
// user's before; a file of the user's keeps no permission it did not have.
// An existing file that is not JSON is refused rather than overwritten. The
// instruction file gets its current region carried into the declared text. Writes go through a staging file and one rename, never
// through a link, never outside the target.
ProtocolResult<void> write_declared_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                         std::string_view relative, std::string_view content,
                                         bool field_ownership);

// Whether such a write of `content` over a file holding `existing` merges
// the declared members into it and keeps every other byte of it: a JSON
// file by extension, both texts JSON objects. Otherwise the file is written
// whole (or, not being JSON, refused).
bool merges_declared_members(std::string_view relative, std::string_view existing, std::string_view content);

// How a writer of many declared files has one written (all optional):
//  - directories: the target's directories, held beneath its root; the file
//    goes into its parent through them. When they cannot reach it (a link
//    or a file on the way), the parent is checked and made by path, which
//    refuses with the usual message.
//  - mode: the permission bits the file gets before it takes its name, as
//    set_file_mode would set them afterwards.
//  - maybe_recorded: false when the written-fields record is known not to
//    name the path, so that there is nothing to forget there.
//  - merged: receives what the file holds once written when that is not
//    `content` as given (a merge made it); left alone when it is.
struct DeclaredWrite {
  HeldDirectories* directories = nullptr;
  std::optional<std::uint32_t> mode;
  bool maybe_recorded = true;
  FileContent* merged = nullptr;
};

ProtocolResult<void> write_declared_file(const HarnessDescriptor& descriptor, std::string_view target_root,
                                         std::string_view relative, std::string_view content,
                                         bool field_ownership, const DeclaredWrite& how);

// A declared file whose write with field ownership is nothing but its bytes
// (and mode) put into its parent, held open by `how.directories`: no member
// of it is recorded or forgotten and nothing is merged into it. Such a write
// may be made by other threads (DirectoryWriters) as `replace_file_in_directory`
// into `dir`. None when the file needs more, or its parent is not reached
// that way: write_declared_file then writes it, with its usual refusals. A
// path that does not stay in the target is refused as write_declared_file
// refuses it.
struct HeldWrite {
  std::string full;    // the file's path under the root
  std::string parent;  // its parent, relative to the root
  int dir = -1;        // the parent, held open until the next use of `how.directories`
  std::optional<mode_t> mode;
};
ProtocolResult<std::optional<HeldWrite>> held_bytes_write(const HarnessDescriptor& descriptor,
                                                          std::string_view target_root, std::string_view relative,
                                                          const DeclaredWrite& how);

// The members the record keeps for a JSON file declared with `content` and
// written with field ownership: the top-level member names of the declared
// object, in its order. None when `content` is no JSON object.
std::optional<std::vector<std::string>> declared_member_names(std::string_view content);

// What a JSON object's text becomes once the members `owned` records are
// handed back, as withdraw_written_path hands them back: the user's earlier
// value put back in place of each member that had one, the others removed;
// inner none when the file then goes (nothing left in a file the provider
// created). None when `text` is no JSON object this provider can edit.
struct OwnedFields;
std::optional<std::optional<std::string>> withdrawn_owned_members(std::string_view text, const OwnedFields& owned);

// Takes back what the provider wrote at `relative` and forgets the path in
// the record: with `field_ownership`, a JSON file loses the members the
// provider added and gets back the user's values it replaced, and goes only
// when the provider created it and nothing is left; the instruction file
// keeps the consumer's front matter and region and goes when it has none;
// anything else is removed whole, never a private name of the agent.
ProtocolResult<void> withdraw_written_path(const HarnessDescriptor& descriptor, std::string_view target_root,
                                           std::string_view relative, bool field_ownership);

}  // namespace tolo
