// Editing one top-level key of a large shared settings file (JSON with
// comments, and TOML), against copying the same file. Each edit reads the
// file, withdraws the owned key, puts the contributed one back and writes
// the result to another file, as forward configuration does (without its
// fsync, which `cp` does not do either). Sizes are 1, 2 and 4 MiB, just
// below each, so that the 4 MiB file and its result stay within the editor's
// bound; the time should grow linearly with the size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "home/config_edit/structured_edit.hpp"

extern char** environ;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kHeadroom = 2048;  // below the size, for the result's growth

// Many members, each with a comment, a long text, a flag and a short list;
// the owned key "model" stands in the middle.
std::string jsonc_of_size(std::size_t bytes) {
  const std::string text(1900, 'x');
  std::string out = "// settings\n{\n";
  for (std::size_t k = 0; out.size() + 2200 < bytes - kHeadroom; ++k) {
    if (k == 1000) out += "  // set by the provider\n  \"model\": {\"name\": \"a\", \"level\": 3},\n";
    out += fmt::format("  // member {}\n  \"key_{:05}\": {{\"description\": \"{}\", \"enabled\": true, "
                       "\"list\": [1, 2, 3,],}},\n",
                       k, k, text);
  }
  out += "}\n";
  return out;
}

// Many tables with comments, dotted keys and arrays of tables; the owned
// table "model" stands in the middle and its sub-table further on.
std::string toml_of_size(std::size_t bytes) {
  const std::string text(1900, 'x');
  std::string out = "# settings\ntitle = \"bench\"\n";
  for (std::size_t k = 0; out.size() + 2200 < bytes - kHeadroom; ++k) {
    if (k == 300) out += "\n[model]\nname = \"a\"\nlevel = 3\n";
    if (k == 700) out += "\n[model.options]\nfast = true\n";
    out += fmt::format("\n# table {}\n[section_{:05}]\ndescription = \"{}\"\nenabled = true\nlist = [1, 2, 3]\n"
                       "nested.key = \"v\"\n\n[[section_{:05}.items]]\nn = {}\n",
                       k, k, text, k, k);
  }
  return out;
}

const char* const kJsoncContribution = R"({
  "model": {"name": "b", "level": 4}
})";
const char* const kTomlContribution = "[model]\nname = \"b\"\nlevel = 4\n\n[model.options]\nfast = false\n";

std::string scratch_directory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolo-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write " + path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string out;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("cannot read " + path);
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Fixture {
  std::string directory = scratch_directory();
  std::string source;
  std::string target;

  Fixture(std::string_view name, const std::string& content)
      : source(directory + "/" + std::string(name)), target(directory + "/out-" + std::string(name)) {
    write_file(source, content);
  }
  ~Fixture() { std::filesystem::remove_all(directory); }
};

void edit(benchmark::State& state, std::string_view name, const std::string& content, const char* document) {
  Fixture files(name, content);
  const std::vector<std::string> owned = {"model"};
  for (auto _ : state) {
    const std::string current = read_file(files.source);
    auto merged = tolo::merge_contribution(name, current, tolo::ContributionDocument{document, "model"}, owned);
    if (!merged) {
      state.SkipWithError(merged.error().display().c_str());
      return;
    }
    write_file(files.target, *merged);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
  state.counters["file_bytes"] = static_cast<double>(content.size());
}

void BM_EditJsonc(benchmark::State& state) {
  edit(state, "settings.jsonc", jsonc_of_size(static_cast<std::size_t>(state.range(0)) * kMiB), kJsoncContribution);
}

void BM_EditToml(benchmark::State& state) {
  edit(state, "config.toml", toml_of_size(static_cast<std::size_t>(state.range(0)) * kMiB), kTomlContribution);
}

// The floor of any edit that rewrites the file: read it and write it back.
void BM_ReadWrite(benchmark::State& state) {
  const std::string content = jsonc_of_size(static_cast<std::size_t>(state.range(0)) * kMiB);
  Fixture files("settings.jsonc", content);
  for (auto _ : state) write_file(files.target, read_file(files.source));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

// `cp` of the same file, a process per copy as a person or script runs it.
void BM_Cp(benchmark::State& state) {
  const std::string content = jsonc_of_size(static_cast<std::size_t>(state.range(0)) * kMiB);
  Fixture files("settings.jsonc", content);
  for (auto _ : state) {
    char* argv[] = {const_cast<char*>("cp"), files.source.data(), files.target.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot run cp");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

BENCHMARK(BM_EditJsonc)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EditToml)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWrite)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
