/*
 * Defines the tables of names, kinds and profiles for this product and joins them with its ids and
 * limits in one constant descriptor, handed out by reference. The tables are compile-time
 * constants, but the descriptor calls the catalog functions and so is filled during static
 * initialisation. Code that runs before main in another source file must therefore not rely on it.
 */
#include <array>

#include "tolo-setup-system/src/main/descriptor.hpp"
#include "tolo-setup-system/src/main/embedded_catalogs.hpp"

namespace tolo {
namespace {

using namespace std::string_view_literals;

// Top-level names in the target that make up the native configuration: four files, then four
// directories.
constexpr std::array kNativeNamespaces = {"AGENTS.md"sv, "SYSTEM.md"sv, "APPEND_SYSTEM.md"sv, "settings.json"sv,
                                          "skills"sv,    "extensions"sv, "prompts"sv,         "themes"sv};
// The directory part of the list above. A directory added there belongs here as well, or the two
// lists disagree.
constexpr std::array kNativeDirectories = {"skills"sv, "extensions"sv, "prompts"sv, "themes"sv};

// Each entry gives the shadowing file, the file it affects and the effect in words. The two
// effects differ: AGENTS.override.md replaces AGENTS.md, while CLAUDE.md is read in addition to
// it.
constexpr std::array kInstructionShadows = {
    InstructionShadow{"AGENTS.override.md", "AGENTS.md",
                      "loaded instead of the instruction file, so a home holding one ignores the AGENTS.md this "
                      "provider installs"},
    InstructionShadow{"CLAUDE.md", "AGENTS.md",
                      "in the product's context-file read set beside AGENTS.md and every match is concatenated, so a "
                      "present CLAUDE.md adds instructions this provider did not write"},
};

// None of these names appears among the native namespaces, and the two lists should stay disjoint.
constexpr std::array kPrivateNames = {"auth.json"sv, "mcp-auth.json"sv, "trust.json"sv, "sessions"sv};

// Further names beside the native namespaces. AGENTS.override.md is also listed as an instruction
// shadow, so renaming it means changing both tables.
constexpr std::array kCompleteNativeNames = {"AGENTS.override.md"sv, "keybindings.json"sv, "models.json"sv, "git"sv,
                                             "npm"sv};

// Either file name points to the same edition and home. The extension matters: models.yml is a
// marker here, while models.json is one of this product's own names above.
constexpr std::array kForeignEditionMarkers = {
    ForeignEditionMarker{"config.yml", "Brightfork", "~/.bfk/agent"},
    ForeignEditionMarker{"models.yml", "Brightfork", "~/.bfk/agent"},
};

constexpr std::array kPermissionProfiles = {"default"sv};

// Kinds for the global profile, whose id is set directly in the descriptor; the narrower lists
// below serve the scoped profile.
constexpr std::array kGlobalComponentKinds = {ComponentKind::instruction, ComponentKind::skill, ComponentKind::plugin,
                                              ComponentKind::setting, ComponentKind::command};
constexpr std::array kGlobalProjectionKinds = {ProjectionKind::native_files, ProjectionKind::package};

// The user-root profile takes a strict subset of the global one: skills only, as native files
// only, under the single namespace `skills`. A package or a setting has no place in it.
constexpr std::array kUserRootComponentKinds = {ComponentKind::skill};
constexpr std::array kUserRootProjectionKinds = {ProjectionKind::native_files};
constexpr std::array kUserRootNamespaces = {"skills"sv};

constexpr std::array kScopedProfiles = {
    ProjectionProfileDeclaration{"tolo/native-files/user-root/1", kUserRootComponentKinds, kUserRootProjectionKinds,
                                 kUserRootNamespaces, TargetScope::user_root},
};

// Identity of the protocol conformance kit this provider was built against.
constexpr std::string_view kKitIdentity =
    R"({"aggregate_digest":"sha256:6ed956a3c609ad3def8dddd4e5e402a9ec0c70fe5f2b9412653489130005e257",)"
    R"("files":["conformance-cases.json","manifest.json","provider-info.schema.json","status-response.schema.json"],)"
    R"("kit_version":"0.2.17","protocol_version":3,"schema":"qarn-provider-kit-identity/1"})";

// Designated initialisers must follow the order in which the struct declares its members, so a new
// field goes in at its declared position. The byte limit is 64 * 1024 * 1024, or 64 MiB, which
// over 8192 files averages 8 KiB each. `instruction_file` repeats the name that both instruction
// shadows refer to.
const HarnessDescriptor kDescriptor{
    .harness_id = "tolo",
    .provider_id = "tolo-setup-system",
    .version = "0.0.94",
    .display_name = "Tolo Coding Agent",
    .vendor = "Vessant Works",
    .documented_home = "~/.tolo/agent",
    .home_variable = "TOLO_CODING_AGENT_DIR",
    .control_directory = ".tolo-setup-system",
    .state_file = "OLVENT-TOLO-PROVIDER.json",
    .predecessor_stamp = "OLVENT-TOLO-SETUP.json",
    .global_profile_id = "tolo/native-files/2",
    .native_namespaces = kNativeNamespaces,
    .native_directories = kNativeDirectories,
    .instruction_shadows = kInstructionShadows,
    .private_names = kPrivateNames,
    .complete_native_names = kCompleteNativeNames,
    .foreign_edition_markers = kForeignEditionMarkers,
    .permission_profiles = kPermissionProfiles,
    .global_component_kinds = kGlobalComponentKinds,
    .global_projection_kinds = kGlobalProjectionKinds,
    .scoped_profiles = kScopedProfiles,
    .kit_identity = kKitIdentity,
    .setup_catalog = embedded_setup_catalog(),
    .max_files = 8192,
    .max_bytes = 67108864,
    .release_catalog = &embedded_release_catalog(),
    .instruction_file = "AGENTS.md",
};

}  // namespace

// Each call returns the same object, which lives until the program ends, so callers may keep the
// reference.
const HarnessDescriptor& product_descriptor() { return kDescriptor; }

}  // namespace tolo
