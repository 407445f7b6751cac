// A test-only front end to the artifact verification and the extractors,
// built with the tests and never installed: the program itself only ever
// sees catalog artifacts, so this is how every refusal gets a fixture of
// its own. It verifies ARTIFACT against the size and digest given here and
// extracts it into DESTINATION, an existing empty directory, the way an
// installation does; it prints one line per extracted entry, or the error.
//
//   extract-artifact --size N --sha256 DIGEST (--tar-gz | --zip | --executable NAME)
//                    [--budget N] [--times] [--slack-seconds N] ARTIFACT DESTINATION
//   extract-artifact --size N --sha256 DIGEST --verify-only [--times] ARTIFACT
//
// --times prints how long verification and extraction took on standard
// error, for the benchmarks. --slack-seconds adds to the extraction's
// wall-clock read budget, for fixtures that test a count rather than time
// and may run slowly under sanitizers on a loaded machine. Exit codes: 0 extracted (or verified), 1
// refused (the error on standard error), 2 usage.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "software/artifact/verified_artifact.hpp"
#include "software/extraction/extraction.hpp"
#include "storage/fs/unique_fd.hpp"

namespace {

using namespace tolo;

int usage(std::string_view problem) {
  fmt::print(stderr,
             "extract-artifact: {}\nusage: extract-artifact --size N --sha256 DIGEST (--tar-gz | --zip | --executable "
             "NAME | --verify-only) [--budget N] [--times] ARTIFACT [DESTINATION]\n",
             problem);
  return 2;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool is_empty_directory(int fd) {
  UniqueFd listing(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing ? ::fdopendir(listing.release()) : nullptr;
  if (!dir) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  return empty;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int refused(const ProviderError& error) {
  fmt::print(stderr, "{}\n", error.display());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> budget;
  std::optional<std::uint64_t> slack_seconds;
  std::string sha256;
  enum class Kind { none, tar_gz, zip, executable, verify_only } kind = Kind::none;
  bool times = false;
  std::string executable;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--size" || arg == "--budget" || arg == "--slack-seconds") {
      const auto text = value();
      const auto parsed = text ? number(*text) : std::nullopt;
      if (!parsed) return usage(fmt::format("{} takes a decimal number", arg));
      (arg == "--size" ? size : arg == "--budget" ? budget : slack_seconds) = parsed;
    } else if (arg == "--sha256") {
      const auto text = value();
      if (!text) return usage("--sha256 takes a digest text");
      sha256 = *text;
    } else if (arg == "--tar-gz" || arg == "--zip") {
      kind = arg == "--zip" ? Kind::zip : Kind::tar_gz;
    } else if (arg == "--verify-only") {
      kind = Kind::verify_only;
    } else if (arg == "--times") {
      times = true;
    } else if (arg == "--executable") {
      const auto text = value();
      if (!text) return usage("--executable takes a name");
      kind = Kind::executable;
      executable = *text;
    } else if (arg.starts_with("--")) {
      return usage(fmt::format("unknown option {}", arg));
    } else {
      positional.push_back(arg);
    }
  }
  if (!size || sha256.empty() || kind == Kind::none || positional.size() != (kind == Kind::verify_only ? 1 : 2))
    return usage("an artifact, a destination, --size, --sha256 and an archive kind are required");

  UniqueFd destination;
  std::string destination_path;
  if (kind != Kind::verify_only) {
    destination_path = positional[1];
    destination.reset(::open(destination_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!destination || !is_empty_directory(destination.get()))
      return usage("the destination is not an empty directory");
  }

  const ReleaseBuild build{"linux/x86_64", "", sha256, "", *size,
                           kind == Kind::zip ? ArchiveKind::zip : ArchiveKind::tar_gz};
  const auto verification = std::chrono::steady_clock::now();
  auto artifact = read_verified_software_artifact(build, positional[0]);
  if (!artifact) return refused(artifact.error());
  if (times) fmt::print(stderr, "verified in {:.3f} s\n", seconds_since(verification));
  if (kind == Kind::verify_only) return 0;
  if (auto stable = check_artifact_stable(*artifact); !stable) return refused(stable.error());
  artifact->restart_reading(std::chrono::steady_clock::now() +
                            std::chrono::seconds(static_cast<std::int64_t>(slack_seconds.value_or(0))));
  const auto extraction = std::chrono::steady_clock::now();

  const std::uint64_t allowed = budget.value_or(extraction_budget(*size));
  std::vector<ExtractedEntry> entries;
  switch (kind) {
    case Kind::tar_gz:
    case Kind::zip: {
      auto extracted = kind == Kind::zip ? extract_zip(*artifact, destination_path, allowed, destination.get())
                                         : extract_tar_gz(*artifact, destination_path, allowed, destination.get());
      if (!extracted) return refused(extracted.error());
      entries = std::move(*extracted);
      break;
    }
    case Kind::executable: {
      auto written = write_extracted_executable(*artifact, executable, destination.get());
      if (!written) return refused(written.error());
      entries.push_back(ExtractedEntry{executable, *written, 0755, false});
      break;
    }
    case Kind::none:
    case Kind::verify_only: break;
  }
  if (times) fmt::print(stderr, "extracted in {:.3f} s\n", seconds_since(extraction));
  if (auto finished = finish_verified_artifact(std::move(*artifact)); !finished) return refused(finished.error());
  for (const ExtractedEntry& entry : entries)
    fmt::print("{} {:04o} {} {}\n", entry.directory ? "directory" : "file", entry.mode, entry.size, entry.path);
  return 0;
}
