// A coverage-guided mutation loop over artifact verification and
// extraction, for bounded runs from scripts/fuzz-extract (never part of the
// test suite). The libraries are built with GCC's -fsanitize-coverage=
// trace-pc and the sanitizers; this driver keeps an edge map from those
// calls, mutates a corpus of archives, and keeps every input that reaches
// new edges. Each input is written as an artifact file, verified against its
// own size and digest, and extracted into a fresh directory, all on tmpfs.
//
//   extract-fuzzer MODE CORPUS_DIR CRASH_DIR SECONDS [SEED]
//
// MODE is "tar" (the input is a tar stream, wrapped in a gzip member here so
// that mutations reach the tar reader), "gz" (a gzip artifact as it is) or
// "zip". An input that makes a sanitizer fail is written to CRASH_DIR first.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "software/artifact/verified_artifact.hpp"
#include "software/extraction/extraction.hpp"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

namespace fs = std::filesystem;

// --- coverage -----------------------------------------------------------------

constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> g_hits;
std::uintptr_t g_previous = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t here = (pc ^ (pc >> 15)) & (kMapSize - 1);
  std::uint8_t& hit = g_hits[here ^ g_previous];
  if (hit != 255) ++hit;
  g_previous = here >> 1;
}

namespace {

// AFL's hit-count classes: a new class on an edge is new behaviour.
std::uint8_t hit_class(std::uint8_t n) {
  if (n == 0) return 0;
  if (n <= 3) return static_cast<std::uint8_t>(1u << (n - 1));
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

// --- the run ------------------------------------------------------------------

std::string g_mode;
std::string g_work;  // tmpfs directory for the artifact and the trees
std::string g_crash_dir;
std::string g_current;  // the input being run, written out if the run dies

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void dump_current(const char* why) {
  const tolo::Sha256Digest d = tolo::Sha256::of(g_current);
  const std::string path = fmt::format("{}/{}-{}-{:02x}{:02x}{:02x}{:02x}", g_crash_dir, g_mode, why, d[0], d[1], d[2], d[3]);
  write_file(path, g_current);
  fmt::print(stderr, "extract-fuzzer: the failing input is {}\n", path);
}

void on_death() { dump_current("crash"); }

void on_alarm(int) {
  dump_current("hang");
  _exit(3);
}

std::string gzip_member(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string body(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(body.data());
  z.avail_out = static_cast<uInt>(body.size());
  deflate(&z, Z_FINISH);
  body.resize(z.total_out);
  deflateEnd(&z);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out += body;
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                    static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) out += static_cast<char>(size >> (8 * i));
  return out;
}

std::string digest_text(std::string_view bytes) {
  std::string out = "sha256:";
  for (std::uint8_t b : tolo::Sha256::of(bytes)) out += fmt::format("{:02x}", b);
  return out;
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One input through verification and extraction; the outcome itself does
// not matter, only that nothing breaks.
void run_one(const std::string& input) {
  g_current = input;
  const std::string artifact = g_mode == "tar" ? gzip_member(input) : input;
  const std::string artifact_path = g_work + "/artifact";
  write_file(artifact_path, artifact);
  const std::string destination = g_work + "/out";
  fs::create_directory(destination);
  const std::string digest = digest_text(artifact);
  const tolo::ReleaseBuild build{"linux/x86_64", "", digest, "", artifact.size(),
                                 g_mode == "zip" ? tolo::ArchiveKind::zip : tolo::ArchiveKind::tar_gz};
  g_hits.fill(0);
  g_previous = 0;
  alarm(10);
  if (auto verified = tolo::read_verified_software_artifact(build, artifact_path)) {
    verified->restart_reading();
    const int fd = ::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // A small budget keeps every run short; the refusal is part of what is fuzzed.
    constexpr std::uint64_t kBudget = 4 << 20;
    if (g_mode == "zip")
      (void)tolo::extract_zip(*verified, destination, kBudget, fd);
    else
      (void)tolo::extract_tar_gz(*verified, destination, kBudget, fd);
    ::close(fd);
    (void)tolo::finish_verified_artifact(std::move(*verified));
  } else {
    fmt::print(stderr, "extract-fuzzer: the artifact did not verify: {}\n", verified.error().display());
    std::abort();
  }
  alarm(0);
  fs::remove_all(destination);
}

// --- mutation -----------------------------------------------------------------

constexpr std::array<std::uint8_t, 14> kInteresting = {0, 1, 0x7f, 0x80, 0xff, '/', '.', ' ', '0', '7', '9', 'x', 'L', '5'};

void fix_tar_checksum(std::string& data, std::mt19937_64& rng) {
  if (data.size() < 512) return;
  const std::size_t at = (rng() % (data.size() / 512)) * 512;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : static_cast<std::uint8_t>(data[at + i]);
  const std::string text = fmt::format("{:06o}", sum & 0777777);
  std::memcpy(data.data() + at + 148, text.data(), 6);
  data[at + 154] = '\0';
  data[at + 155] = ' ';
}

std::string mutate(std::string data, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  const int rounds = 1 + static_cast<int>(rng() % 4);
  for (int r = 0; r < rounds; ++r) {
    const auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
    switch (rng() % 9) {
      case 0:
        if (!data.empty()) data[pick(data.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!data.empty()) data[pick(data.size())] = static_cast<char>(kInteresting[pick(kInteresting.size())]);
        break;
      case 2:
        if (!data.empty()) data[pick(data.size())] = static_cast<char>(rng());
        break;
      case 3: {  // insert a few bytes
        const std::size_t n = 1 + pick(16);
        data.insert(pick(data.size() + 1), std::string(n, static_cast<char>(kInteresting[pick(kInteresting.size())])));
        break;
      }
      case 4:  // delete a stretch
        if (!data.empty()) {
          const std::size_t at = pick(data.size());
          data.erase(at, 1 + pick(std::min<std::size_t>(64, data.size() - at)));
        }
        break;
      case 5:  // copy a stretch over another place
        if (data.size() > 2) {
          const std::size_t from = pick(data.size()), to = pick(data.size());
          const std::size_t n = 1 + pick(std::min(data.size() - std::max(from, to), std::size_t{512}));
          std::memmove(data.data() + to, data.data() + from, n);
        }
        break;
      case 6:  // truncate
        if (!data.empty()) data.resize(pick(data.size()));
        break;
      case 7: {  // splice with another input
        const std::string& other = corpus[pick(corpus.size())];
        if (!other.empty()) data = data.substr(0, pick(data.size() + 1)) + other.substr(pick(other.size()));
        break;
      }
      case 8:  // a little-endian or octal number somewhere
        if (data.size() >= 4) {
          const std::uint32_t values[] = {0, 1, 0xFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 65536, 16777216, 512};
          const std::uint32_t v = values[pick(8)];
          std::memcpy(data.data() + pick(data.size() - 3), &v, 4);
        }
        break;
    }
  }
  if (g_mode == "tar" && rng() % 2 == 0) fix_tar_checksum(data, rng);
  if (data.size() > (1 << 20)) data.resize(1 << 20);
  return data;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fmt::print(stderr, "usage: extract-fuzzer tar|gz|zip CORPUS_DIR CRASH_DIR SECONDS [SEED]\n");
    return 2;
  }
  g_mode = argv[1];
  const fs::path corpus_dir = argv[2];
  g_crash_dir = argv[3];
  const auto seconds = std::chrono::seconds(std::stoi(argv[4]));
  std::mt19937_64 rng(argc > 5 ? std::stoull(argv[5]) : 16);
  fs::create_directories(g_crash_dir);
  char work[] = "/dev/shm/tolo-fuzz-XXXXXX";
  if (!::mkdtemp(work)) return 2;
  g_work = work;
  __sanitizer_set_death_callback(on_death);
  ::signal(SIGALRM, on_alarm);
  ::umask(022);

  std::vector<std::string> corpus;
  for (const auto& entry : fs::directory_iterator(corpus_dir))
    if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
  if (corpus.empty()) corpus.emplace_back();
  std::array<std::uint8_t, kMapSize> seen{};
  const auto learn = [&]() {
    bool fresh = false;
    for (std::size_t i = 0; i < kMapSize; ++i) {
      const std::uint8_t c = hit_class(g_hits[i]);
      if (c & ~seen[i]) {
        seen[i] |= c;
        fresh = true;
      }
    }
    return fresh;
  };
  for (const std::string& input : corpus) {
    run_one(input);
    learn();
  }
  const int descriptors = open_descriptors();
  const std::size_t seeds = corpus.size();
  std::uint64_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < seconds) {
    std::string input = mutate(corpus[rng() % corpus.size()], corpus, rng);
    run_one(input);
    ++runs;
    if (learn()) {
      write_file((corpus_dir / fmt::format("{}-{:06}", g_mode, corpus.size())).string(), input);
      corpus.push_back(std::move(input));
    }
    if (runs % 1000 == 0 && open_descriptors() != descriptors) {
      fmt::print(stderr, "extract-fuzzer: descriptors leaked ({} now, {} before)\n", open_descriptors(), descriptors);
      dump_current("leak");
      return 1;
    }
  }
  std::size_t edges = 0;
  for (std::uint8_t b : seen) edges += b != 0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{}: {} runs in {:.0f} s ({:.0f}/s), corpus {} -> {}, {} edges, no failure\n", g_mode, runs, elapsed,
             static_cast<double>(runs) / elapsed, seeds, corpus.size(), edges);
  fs::remove_all(g_work);
  return 0;
}
