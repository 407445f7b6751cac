#pragma once
// The agent's native surface in a home: which roots and exclusions make up
// the native file set of a target scope, and which native files a home holds.
// Every name comes from the product descriptor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/harness_descriptor.hpp"
#include "home/native/native_snapshot.hpp"
#include "platform/errors.hpp"

namespace tolo {

// The roots and exclusions the provider covers in a home for one scope, in
// the order the descriptor gives them. The identifier is the profile that
// serves the scope; no snapshot stores it.
struct NativeFileSet {
  std::string identifier;
  std::vector<std::string> roots;
  std::vector<std::string> excluded;
};

// user_root: its scoped namespaces ("skills"); project: the eight managed
// names; no scope: those and the five complete-native names. Excluded: the
// control directory, then the private names.
NativeFileSet native_file_set(const HarnessDescriptor& descriptor, std::optional<TargetScope> scope);

// The native file set of the scope captured as a snapshot, beside the home
// it was captured from.
struct CapturedFileSet {
  std::string home;
  NativeSnapshot snapshot;
};
ProtocolResult<CapturedFileSet> capture_native_file_set(const HarnessDescriptor& descriptor, std::string_view home,
                                                        std::optional<TargetScope> scope);

// The native files present in the home, sorted bytewise: each managed name
// that is not a directory (a link included) by its name, and every
// non-directory beneath a managed directory by its relative path (names that
// are not UTF-8 shown with U+FFFD, staging files left out). Directories
// themselves are never listed.
ProtocolResult<std::vector<std::string>> list_present_native_paths(const HarnessDescriptor& descriptor,
                                                                   std::string_view home,
                                                                   std::optional<TargetScope> scope);

// The managed names of a scope: its scoped namespaces when the descriptor
// declares the scope, else the eight global names.
std::vector<std::string> managed_native_names(const HarnessDescriptor& descriptor, std::optional<TargetScope> scope);

}  // namespace tolo
