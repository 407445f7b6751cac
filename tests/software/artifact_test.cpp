#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "software/artifact/verified_artifact.hpp"
#include "support/result_assertions.hpp"
#include "support/scratch.hpp"

namespace tolo {
namespace {

using test::Scratch;

// The digest text of `bytes`, from OpenSSL directly rather than the
// program's digest-text helper.
std::string digest_of(std::string_view bytes) {
  const Sha256Digest d = Sha256::of(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (std::uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

struct Planned {
  std::string sha256;
  ReleaseBuild build;
  explicit Planned(std::string_view bytes, std::uint64_t size)
      : sha256(digest_of(bytes)), build{"linux/x86_64", "", sha256, "", size, ArchiveKind::tar_gz} {}
  explicit Planned(std::string_view bytes) : Planned(bytes, bytes.size()) {}
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 + i / 65536);
  return out;
}

// Everything the artifact delivers from its position, read with `chunk`.
std::string read_all(VerifiedArtifact& artifact, std::size_t chunk, std::vector<std::size_t>* counts = nullptr) {
  std::string out;
  std::string buffer(chunk, '\0');
  for (;;) {
    auto got = artifact.read(buffer.data(), buffer.size());
    EXPECT_TRUE(got.has_value()) << got.error().text;
    if (!got || *got == 0) return out;
    if (counts) counts->push_back(*got);
    out.append(buffer, 0, *got);
  }
}

TEST(VerifiedArtifact, ReadsBackExactlyWhatWasVerifiedBlockByBlock) {
  Scratch dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{200'000}}) {
    const std::string bytes = pattern(size);
    dir.write("artifact", bytes);
    const Planned planned(bytes);
    auto artifact = read_verified_software_artifact(planned.build, dir.at("artifact"));
    ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
    EXPECT_EQ(artifact->block_count(), (size + 65535) / 65536) << size;
    EXPECT_EQ(artifact->planned_sha256(), planned.sha256);
    std::vector<std::size_t> counts;
    // A buffer larger than a block never gets more than the rest of one.
    EXPECT_EQ(read_all(*artifact, 100'000, &counts), bytes) << size;
    for (std::size_t n : counts) EXPECT_LE(n, 65536u);
    if (size == 65537) {
      EXPECT_EQ(counts, (std::vector<std::size_t>{65536, 1}));
    }
    // Moving the position: into the middle of a block, and past the end.
    artifact->set_position(size / 2);
    EXPECT_EQ(read_all(*artifact, 1000), bytes.substr(size / 2)) << size;
    artifact->set_position(size + 10);
    EXPECT_EQ(read_all(*artifact, 10), "");
    artifact->restart_reading();
    EXPECT_EQ(read_all(*artifact, 4096), bytes);
    EXPECT_TRUE(finish_verified_artifact(std::move(*artifact)).has_value());
  }
}

TEST(VerifiedArtifact, AChangeAfterVerificationIsReportedNotRead) {
  Scratch dir;
  const std::string bytes = pattern(3 * 65536);
  dir.write("artifact", bytes);
  const Planned planned(bytes);
  auto artifact = read_verified_software_artifact(planned.build, dir.at("artifact"));
  ASSERT_TRUE(artifact.has_value());

  // Rewrite one byte of the second block in place, keeping size and
  // modification time, so that only the block digests can tell.
  struct stat before;
  ASSERT_EQ(::stat(dir.at("artifact").c_str(), &before), 0);
  {
    const int fd = ::open(dir.at("artifact").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "!", 1, 65536 + 10), 1);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  EXPECT_TRUE(check_artifact_stable(*artifact).has_value());
  char buffer[65536];
  ASSERT_EQ(artifact->read(buffer, sizeof buffer).value_or(0), 65536u);
  auto changed = artifact->read(buffer, sizeof buffer);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().text, kArtifactBlockChangedText);
  artifact->set_position(2 * 65536);
  EXPECT_EQ(artifact->read(buffer, sizeof buffer).value_or(0), 65536u);

  // Touching the file changes what the stability check sees.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.at("artifact").c_str(), nullptr, 0), 0);
  EXPECT_TRUE(test::failed_with(check_artifact_stable(*artifact), ErrorCode::integrity_mismatch,
                                kArtifactDiffersMessage));
  EXPECT_TRUE(test::failed_with(finish_verified_artifact(std::move(*artifact)), ErrorCode::integrity_mismatch,
                                kArtifactDiffersMessage));
}

TEST(VerifiedArtifact, ReadsStopWhenTheBudgetIsSpent) {
  Scratch dir;
  dir.write("artifact", "bytes");
  const Planned planned("bytes");
  auto artifact = read_verified_software_artifact(planned.build, dir.at("artifact"));
  ASSERT_TRUE(artifact.has_value());
  artifact->restart_reading(std::chrono::steady_clock::now() - kArtifactReadBudget - std::chrono::seconds(1));
  char byte;
  auto late = artifact->read(&byte, 1);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, IoError::Kind::timed_out);
  EXPECT_EQ(late.error().text, kArtifactBudgetText);
  // An empty request or a read at the end is answered without the clock.
  EXPECT_EQ(artifact->read(&byte, 0).value_or(1), 0u);
}

TEST(VerifiedArtifact, TheVerificationPassReadsExactlyThePlannedLength) {
  Scratch dir;
  dir.write("artifact", "0123456789");
  const auto open = [&] { return ::open(dir.at("artifact").c_str(), O_RDONLY | O_CLOEXEC); };
  // The file turns out longer than planned (it grew after its size was seen).
  {
    const Planned shorter("012345678", 9);
    const int fd = open();
    EXPECT_TRUE(test::failed_with(hash_artifact_blocks(fd, shorter.build), ErrorCode::integrity_mismatch,
                                  kArtifactDiffersMessage));
    ::close(fd);
  }
  // It turns out shorter (it shrank).
  {
    const Planned longer("0123456789x", 11);
    const int fd = open();
    auto hashed = hash_artifact_blocks(fd, longer.build);
    EXPECT_TRUE(test::failed_with(hashed, ErrorCode::state_unavailable, kArtifactUnstableMessage));
    EXPECT_EQ(hashed.error().source, "failed to fill whole buffer");
    ::close(fd);
  }
  {
    const Planned exact("0123456789");
    const int fd = open();
    auto hashed = hash_artifact_blocks(fd, exact.build);
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(*hashed, std::vector<Sha256Digest>{Sha256::of("0123456789")});
    ::close(fd);
  }
}

// The pass hands blocks to other threads; what it answers must be what
// hashing block after block gives: every block's digest in file order, and
// the same refusals, also when a file of many blocks turns out to differ.
TEST(VerifiedArtifact, TheVerificationPassDigestsEveryBlockInFileOrder) {
  Scratch dir;
  const auto open = [&](std::string_view name) { return ::open(dir.at(name).c_str(), O_RDONLY | O_CLOEXEC); };
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536},
                           std::size_t{65'537}, std::size_t{5 * 1024 * 1024 + 12'345}}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size);
    dir.write("artifact", bytes);
    const Planned planned(bytes);
    std::vector<Sha256Digest> expected;
    for (std::size_t at = 0; at < size; at += 65'536)
      expected.push_back(Sha256::of(std::string_view(bytes).substr(at, 65'536)));

    int fd = open("artifact");
    auto hashed = hash_artifact_blocks(fd, planned.build);
    ::close(fd);
    ASSERT_TRUE(hashed.has_value()) << hashed.error().display();
    EXPECT_EQ(*hashed, expected);

    // The plan names the digest of other bytes.
    const Planned other(bytes + "~", size);
    fd = open("artifact");
    EXPECT_TRUE(test::failed_with(hash_artifact_blocks(fd, other.build), ErrorCode::integrity_mismatch,
                                  "software artifact hashes to " + planned.sha256 + "; the plan named " +
                                      other.sha256));
    ::close(fd);

    // A byte more than planned.
    dir.write("longer", bytes + "x");
    fd = open("longer");
    EXPECT_TRUE(test::failed_with(hash_artifact_blocks(fd, planned.build), ErrorCode::integrity_mismatch,
                                  kArtifactDiffersMessage));
    ::close(fd);

    // A byte less.
    if (size == 0) continue;
    dir.write("shorter", std::string_view(bytes).substr(0, size - 1));
    fd = open("shorter");
    auto short_read = hash_artifact_blocks(fd, planned.build);
    ::close(fd);
    ASSERT_TRUE(test::failed_with(short_read, ErrorCode::state_unavailable, kArtifactUnstableMessage));
    EXPECT_EQ(short_read.error().source, "failed to fill whole buffer");
  }
}

}  // namespace
}  // namespace tolo
