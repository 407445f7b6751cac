#pragma once
// The compiled-in record of the product and of this provider. Plain data:
// the one constant lives with the program's entry and is lent to every
// operation, so that nothing below it reads identity facts from disk and
// nothing below the entry names the constant itself.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tolo {

enum class TargetScope : std::uint8_t { project, user_root };

enum class ComponentKind : std::uint8_t { instruction, skill, mcp, hook, command, agent, plugin, setting };
enum class ProjectionKind : std::uint8_t { marketplace, plugin, native_files, package };

struct InstructionShadow {
  std::string_view name;
  std::string_view shadows;
  std::string_view effect;
};

struct ForeignEditionMarker {
  std::string_view file;
  std::string_view edition;
  std::string_view home;
};

struct ProjectionProfileDeclaration {
  std::string_view profile_id;
  std::span<const ComponentKind> component_kinds;
  std::span<const ProjectionKind> projection_kinds;
  std::span<const std::string_view> native_namespaces;
  std::optional<TargetScope> scope;
};

// One file of the embedded setup catalog: its path relative to the catalog
// root and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view content;
};

enum class ArchiveKind : std::uint8_t { tar_gz = 1, zip = 2 };

struct ReleaseBuild {
  std::string_view platform;  // "{os}/{arch}"
  std::string_view url;
  std::string_view sha256;
  std::string_view entry_member;
  std::uint64_t size;
  ArchiveKind kind;
};

struct AgentRelease {
  std::string_view version;
  std::string_view command;
  std::span<const ReleaseBuild> builds;
};

struct ReleaseCatalog {
  std::string_view command;
  AgentRelease current;
  std::optional<AgentRelease> earlier;
};

struct HarnessDescriptor {
  std::string_view harness_id;
  std::string_view provider_id;
  std::string_view version;
  std::string_view display_name;
  std::string_view vendor;
  std::string_view documented_home;
  std::string_view home_variable;
  std::string_view control_directory;
  std::string_view state_file;
  std::string_view predecessor_stamp;
  std::string_view global_profile_id;
  std::span<const std::string_view> native_namespaces;
  // The native namespaces that are directories in the agent's home; every
  // other one is a single file.
  std::span<const std::string_view> native_directories;
  std::span<const InstructionShadow> instruction_shadows;
  std::span<const std::string_view> private_names;
  std::span<const std::string_view> complete_native_names;
  std::span<const ForeignEditionMarker> foreign_edition_markers;
  std::span<const std::string_view> permission_profiles;
  std::span<const ComponentKind> global_component_kinds;
  std::span<const ProjectionKind> global_projection_kinds;
  std::span<const ProjectionProfileDeclaration> scoped_profiles;
  std::string_view kit_identity;
  std::span<const EmbeddedFile> setup_catalog;
  std::uint64_t max_files;
  std::uint64_t max_bytes;
  const ReleaseCatalog* release_catalog;
  std::string_view instruction_file;
};

}  // namespace tolo
