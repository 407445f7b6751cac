// The marked instruction region: finding it, the front matter in front of it,
// the text operations on it, and preparing a patch or a detach from a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "model/harness_descriptor.hpp"
#include "home/instruction_region/instruction_surface.hpp"
#include "home/instruction_region/region_change.hpp"
#include "home/instruction_region/region_text.hpp"
#include "support/scratch.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace tolo {
namespace {

// Turns the found range into an owned string so a case can compare it with one optional value. The
// range is applied to the same text it was found in, since it marks a place in that text and
// carries no bytes of its own; nullopt stands for no region.
std::optional<std::string> region_of(std::string_view text) {
  auto region = find_instruction_region(text);
  if (!region) return std::nullopt;
  return std::string(region->of(text));
}

// The region runs from the begin marker through the end marker, plus one "\n" or "\r\n" that
// directly follows. A lone "\r" is not taken, of "\n\r" only the "\n" is, and with " post" after
// the end marker the later newline stays outside.
TEST(InstructionRegion, FindsRegionWithItsLineEnding) {
  struct Case {
    std::string text;
    std::optional<std::string> region;
  };
  const Case cases[] = {
      {"a\n:::begin-qarn\nx\n:::end-qarn", ":::begin-qarn\nx\n:::end-qarn"},
      {":::begin-qarn\nx\n:::end-qarn\r\nrest", ":::begin-qarn\nx\n:::end-qarn\r\n"},
      {":::begin-qarn x :::end-qarn\n\rrest", ":::begin-qarn x :::end-qarn\n"},
      {":::begin-qarn x :::end-qarn\rrest", ":::begin-qarn x :::end-qarn"},
      {"pre :::begin-qarn mid :::end-qarn post\n", ":::begin-qarn mid :::end-qarn"},
      // The end marker is searched from the start, so an early one hides a later pair.
      {":::end-qarn :::begin-qarn x :::end-qarn", std::nullopt},
      {":::begin-qarn only", std::nullopt},
      {"no markers", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(region_of(c.text), c.region) << c.text;
}

// Stricter than finding a region: a text with a doubled marker can still yield a range, yet it
// fails here. Text without markers passes, so a caller that requires a region has to check for
// that separately.
TEST(InstructionRegion, WellFormedMeansOneOrderedPairOrNone) {
  struct Case {
    std::string text;
    bool well_formed;
  };
  const Case cases[] = {
      {"", true},
      {"plain text", true},
      {":::begin-qarn x :::end-qarn", true},
      {":::end-qarn :::begin-qarn x :::end-qarn", false},
      {":::begin-qarn :::begin-qarn :::end-qarn", false},
      {":::begin-qarn :::end-qarn :::end-qarn", false},
      {":::begin-qarn", false},
      {":::end-qarn", false},
  };
  for (const Case& c : cases) EXPECT_EQ(instruction_markers_well_formed(c.text), c.well_formed) << c.text;
}

// The length counts bytes from the start of the text up to where the body begins. In the first
// case that is 4 for the opening fence, 5 for "k: v", 4 for the closing fence and 1 for the empty
// line, giving 14; with CRLF endings the same shape gives 5 + 6 + 5 + 2 = 18.
TEST(InstructionRegion, FrontMatterNeedsClosedFenceAndFollowingBeginMarker) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      // Opening fence, content, closing fence, one empty line absorbed, not two.
      {"---\nk: v\n---\n\n\n:::begin-qarn\n:::end-qarn\n", 14},
      {"---\r\nk: v\r\n---\r\n\r\n:::begin-qarn :::end-qarn", 18},
      {"---\nk: v\n---\n:::begin-qarn :::end-qarn", 13},
      // A "---" that does not start a line is passed over.
      {"---\nk: a---b\n---\n:::begin-qarn :::end-qarn", 17},
      // A closing fence at the very end, or four dashes, closes nothing.
      {"---\nk: v\n---", 0},
      {"---\nk: v\n----\n:::begin-qarn :::end-qarn", 0},
      // No begin marker after the block: no front matter.
      {"---\nk: v\n---\ntext\n", 0},
      {"text\n---\nk\n---\n:::begin-qarn :::end-qarn", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(find_front_matter_prefix(c.text), c.length) << c.text;
}

TEST(InstructionRegion, SpliceInstallMergeStripAndManagedBytes) {
  const std::string region = ":::begin-qarn\nnew\n:::end-qarn\n";

  // The old region's "\r\n" belongs to the replaced range, so the new region brings its own "\n"
  // and "b" still starts a line.
  EXPECT_EQ(splice_instruction_region("a\n:::begin-qarn\nold\n:::end-qarn\r\nb\n", region),
            "a\n" + region + "b\n");
  // Without an existing region the new one goes at the end, and a newline is put in only where the
  // text lacks one: "a" gets it, "a\r\n" and the empty text do not.
  EXPECT_EQ(splice_instruction_region("a", region), "a\n" + region);
  EXPECT_EQ(splice_instruction_region("a\r\n", region), "a\r\n" + region);
  EXPECT_EQ(splice_instruction_region("", region), region);

  // Install: an equal region changes nothing; a non-empty base gets only the
  // region; an empty base gets the whole section, front matter included.
  const std::string section = "---\nname: x\n---\n" + region;
  // Only the regions are compared. The section's front matter is missing from this text, yet that
  // alone does not count as a change.
  auto same = install_instruction_region("head\n" + region + "tail\n", section);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.text, "head\n" + region + "tail\n");
  auto into_text = install_instruction_region("rules", section);
  EXPECT_TRUE(into_text.changed);
  EXPECT_EQ(into_text.text, "rules\n" + region);
  auto into_empty = install_instruction_region("", section);
  EXPECT_TRUE(into_empty.changed);
  EXPECT_EQ(into_empty.text, section);
  // A section without markers has no region to cut out, so all of it is appended on a new line.
  EXPECT_EQ(install_instruction_region("x", "bare section").text, "x\nbare section");

  // Merge carries the current region (and front matter) into a declared text.
  const std::string current = "---\nname: x\n---\n\nmine\n" + region;
  EXPECT_EQ(merge_instruction_region("no region here", "declared\n"), "declared\n");
  EXPECT_EQ(merge_instruction_region(current, "declared\n"), "---\nname: x\n---\n\ndeclared\n" + region);
  // An empty declared text leaves just the managed bytes; the "mine" line between front matter and
  // region is not carried over.
  EXPECT_EQ(merge_instruction_region(current, ""), *managed_instruction_bytes(current));
  // A region already in the declared text is replaced where it stands, and the current front
  // matter is not put in front.
  EXPECT_EQ(merge_instruction_region(current, "d\n:::begin-qarn old :::end-qarn\ne\n"), "d\n" + region + "e\n");
  // Front matter in the declared text wins over the current one, so "name: x" does not appear in
  // the result.
  EXPECT_EQ(merge_instruction_region(current, "---\nown: y\n---\nd"), "---\nown: y\n---\nd\n" + region);
  // A declared block with CRLF fences does not displace the current front matter: that goes in
  // front, and the CRLF block follows as ordinary text.
  EXPECT_EQ(merge_instruction_region(current, "---\r\nown: y\r\n---\r\nd"),
            "---\nname: x\n---\n\n---\r\nown: y\r\n---\r\nd\n" + region);

  // Managed bytes are front matter and region joined, with the user's text between them left out.
  // In the next case "a" is not front matter, so the region stands alone.
  EXPECT_EQ(managed_instruction_bytes(current), "---\nname: x\n---\n\n" + region);
  EXPECT_EQ(managed_instruction_bytes("a\n" + region), region);
  EXPECT_EQ(managed_instruction_bytes("none"), std::nullopt);

  // Strip is the counterpart of the managed bytes: it removes front matter and region and keeps
  // the rest. An empty string means nothing else was there, while nullopt means there was no
  // region to remove.
  EXPECT_EQ(strip_instruction_region(current), "mine\n");
  EXPECT_EQ(strip_instruction_region("a\n" + region + "b\n"), "a\nb\n");
  EXPECT_EQ(strip_instruction_region("---\nk\n---\n" + region), "");
  EXPECT_EQ(strip_instruction_region("none"), std::nullopt);
}

// Front matter that swallows the first of two begin markers must not make
// the slices run backwards; such a text is refused before it is written.
TEST(InstructionRegion, AmbiguousTextDoesNotBreakTheSlices) {
  // The front matter covers 4 + 14 + 4 = 22 bytes, but the first begin marker sits at offset 4
  // inside it. A slice from the end of the front matter to the start of the region would run from
  // 22 back to 4, so the text between them has to count as empty.
  const std::string text = "---\n:::begin-qarn\n---\n:::begin-qarn :::end-qarn\n";
  ASSERT_FALSE(instruction_markers_well_formed(text));
  EXPECT_EQ(strip_instruction_region(text), "");
  EXPECT_EQ(managed_instruction_bytes(text), text);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own scratch home
// and no AGENTS.md until it writes one.
class PreparedRegionChange : public ::testing::Test {
 protected:
  const HarnessDescriptor& descriptor = product_descriptor();
  test::Scratch home;
  // Full path of the file, as the surface errors print it; the effects and instruction_path use
  // the bare name relative to the home.
  std::string agents() const { return home.at("AGENTS.md"); }
};

TEST_F(PreparedRegionChange, PatchOfMissingFileWritesWholeSection) {
  const std::string section = "---\nname: s\n---\n:::begin-qarn\nmine\n:::end-qarn\n";
  auto change = prepare_patch_instruction_region(descriptor, home.path(), section);
  ASSERT_TRUE(change) << change.error().display();
  EXPECT_EQ(change->effects, std::vector<std::string>{"patch instruction region at AGENTS.md"});
  EXPECT_EQ(change->instruction_path, "AGENTS.md");
  EXPECT_EQ(change->resulting_text, section);
  EXPECT_FALSE(change->observed_present);
  // This is the SHA-256 of zero bytes. A missing file and an empty one share that digest, so
  // observed_present is needed to tell them apart.
  EXPECT_EQ(change->observed_digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(PreparedRegionChange, PatchOfEqualRegionAlreadyMatches) {
  home.write("AGENTS.md", "rules\n:::begin-qarn\nmine\n:::end-qarn\n");
  // The "x " before the begin marker is outside the region and plays no part in the comparison, so
  // the file's text comes back unchanged.
  auto change = prepare_patch_instruction_region(descriptor, home.path(), "x :::begin-qarn\nmine\n:::end-qarn\n");
  ASSERT_TRUE(change) << change.error().display();
  EXPECT_EQ(change->effects, std::vector<std::string>{"instruction region at AGENTS.md already matches"});
  EXPECT_EQ(change->resulting_text, "rules\n:::begin-qarn\nmine\n:::end-qarn\n");
  EXPECT_TRUE(change->observed_present);
  // sha256 of the file's bytes, computed with Python's hashlib.
  EXPECT_EQ(change->observed_digest, "sha256:c1909c7bde81ea49f81222e744ff354d79ee2ae8fefc98441fdd167940db27e7");
}

TEST_F(PreparedRegionChange, PatchRefusals) {
  // An absent section is refused with a message of its own, before any question of marker order
  // arises.
  auto missing = prepare_patch_instruction_region(descriptor, home.path(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "unsupported_operation: patch_instruction_region needs --instruction-section with marked bytes");
  // "no markers" counts as well formed for a file but is refused as a section, because a patch
  // needs a region to install.
  for (std::string_view section : {"no markers", ":::begin-qarn :::begin-qarn :::end-qarn", ":::end-qarn"}) {
    auto bad = prepare_patch_instruction_region(descriptor, home.path(), section);
    ASSERT_FALSE(bad) << section;
    EXPECT_EQ(bad.error().display(),
              "unsupported_operation: instruction_section needs exactly one ordered :::begin-qarn and :::end-qarn "
              "pair");
  }
  // The section passed here is valid, so the refusal can only come from the file. It is reported
  // as provider_unavailable, whereas a bad section is unsupported_operation.
  home.write("AGENTS.md", ":::begin-qarn :::begin-qarn :::end-qarn");
  auto ambiguous = prepare_patch_instruction_region(descriptor, home.path(), ":::begin-qarn :::end-qarn");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().display(),
            "provider_unavailable: instruction surface " + agents() + " has ambiguous markers");
}

TEST_F(PreparedRegionChange, DetachRemovesFrontMatterAndRegionOrIsANoOp) {
  // Detaching where no file exists succeeds and leaves nothing to remove, so a repeated detach is
  // not an error.
  auto absent = prepare_detach_instruction_region(descriptor, home.path());
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_EQ(absent->effects, std::vector<std::string>{"instruction region at AGENTS.md is already detached"});
  EXPECT_EQ(absent->resulting_text, "");
  EXPECT_FALSE(absent->observed_present);

  // Nothing but front matter and region is in the file, so the resulting text is empty, as for the
  // absent file above. The effect and observed_present are what separate the two outcomes.
  home.write("AGENTS.md", "---\nk: v\n---\n:::begin-qarn\nmine\n:::end-qarn\n");
  auto only_region = prepare_detach_instruction_region(descriptor, home.path());
  ASSERT_TRUE(only_region) << only_region.error().display();
  EXPECT_EQ(only_region->effects, std::vector<std::string>{"detach instruction region at AGENTS.md"});
  EXPECT_EQ(only_region->resulting_text, "");
  EXPECT_TRUE(only_region->observed_present);
}

TEST_F(PreparedRegionChange, UnreadableInstructionFilesAreRefusedWithoutHanging) {
  // The byte 0xFF cannot occur in valid UTF-8, so the text is refused as a whole rather than read
  // with replacements.
  home.write("AGENTS.md", std::string("bad \xff byte"));
  auto not_utf8 = read_instruction_surface(agents());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().display(),
            "provider_unavailable: cannot read instruction surface " + agents() + ": the file is not valid UTF-8");

  std::filesystem::remove(agents());
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // refusal must therefore come without waiting, or the test would hang.
  home.fifo("AGENTS.md");
  auto fifo = prepare_detach_instruction_region(descriptor, home.path());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(),
            "provider_unavailable: cannot read instruction surface " + agents() + ": not a regular file");

  std::filesystem::remove(agents());
  // A directory gets the system's own wording for the failed read, not the "not a regular file"
  // text used for the FIFO.
  home.mkdir("AGENTS.md");
  auto directory = read_instruction_surface(agents());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().display(),
            "provider_unavailable: cannot read instruction surface " + agents() + ": Is a directory");

  // A link is followed to the file it names.
  std::filesystem::remove(agents());
  home.write("real.md", "linked :::begin-qarn :::end-qarn");
  home.symlink("real.md", "AGENTS.md");
  EXPECT_EQ(read_instruction_surface(agents()), "linked :::begin-qarn :::end-qarn");

  // Only builds the error from a path and a reason, so no file has to exist at that path.
  EXPECT_EQ(instruction_reread_error("/t/AGENTS.md", "gone").display(),
            "provider_unavailable: cannot re-read instruction surface /t/AGENTS.md: gone");
}

}  // namespace
}  // namespace tolo
