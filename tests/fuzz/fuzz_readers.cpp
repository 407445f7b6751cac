// A mutation fuzzer over every reader of outside bytes: the bundle archive
// and its manifest and passport, the plan file, the provider state file, the
// slot record, the journal, the written-fields record, the instruction file,
// the setup catalog's manifests, and the TOML and JSONC files a contribution
// goes into (read, contribute, withdraw: a withdrawal that does not give the
// file back byte for byte is a finding too). Built with the sanitizers
// (scripts/fuzz), it runs one reader in-process on mutants of small seeds
// for a bounded time. A mutant that reaches a new outcome (success, or an
// error message not seen before) joins the corpus, a cheap stand-in for
// coverage. A sanitizer report, a crash or a reader that runs for more than
// ten seconds leaves the input that caused it in the output directory.
//
//   tolo-fuzz-readers <reader> <seed directory> <output directory> <seconds> [<random seed>]
//
// With 0 seconds each seed runs once as it is, which replays kept inputs.

#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backups/slot_record.hpp"
#include "harness-runtime/src/wire/apply_operation.hpp"
#include "home/config_edit/structured_edit.hpp"
#include "home/instruction_region/region_change.hpp"
#include "home/provider_state/state_file.hpp"
#include "home/setup_catalog/setup_manifest.hpp"
#include "home/written_fields/written_fields.hpp"
#include "platform/config_text/toml_document.hpp"
#include "platform/json/reader.hpp"
#include "platform/sha256.hpp"
#include "provider-v3/src/bundle/manifest.hpp"
#include "provider-v3/src/bundle/validation.hpp"
#include "provider-v3/src/bundle/zip_reader.hpp"
#include "provider-v3/src/plan/admission.hpp"
#include "provider-v3/src/plan/plan_artifact.hpp"
#include "setup-core/src/journal/journal.hpp"
#include "storage/digest/digest.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"

namespace fs = std::filesystem;

namespace {

// The input under test, for the crash handlers.
std::string g_current;
std::string g_crash_path;

void save_current() {
  if (g_crash_path.empty()) return;
  std::ofstream(g_crash_path, std::ios::binary) << g_current;
  std::fprintf(stderr, "\ninput kept at %s\n", g_crash_path.c_str());
}

void on_timeout(int) {
  save_current();
  std::fprintf(stderr, "a reader ran for more than ten seconds\n");
  _exit(3);
}

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed ? seed : 0x9e3779b97f4a7c15ULL) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::size_t below(std::size_t n) { return n ? next() % n : 0; }

 private:
  std::uint64_t state_;
};

// Tokens the readers give meaning to: JSON syntax and values at the edges of
// their types, escapes, path forms, markers, and ZIP signatures.
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "0", "-1", "1.5", "1e999",
    "18446744073709551616", "4294967296", "\\u0000", "\\ud800", "\\uDFFF", "\\\"", "\xff", "\xc3\x28", "\xed\xa0\x80",
    "/", "../", "..", ".", "//", "\\", "C:", "NUL", "a/./b", ".staging", "slot-000000000001", "slot-1",
    "sha256:", "\"schema_version\":2", "\"native_snapshot\":{}", "\"phase\":\"committed\"", ":::begin-qarn\n",
    ":::end-qarn\n", "---\n", "\r\n", std::string(1, '\0'), "PK\x03\x04", "PK\x01\x02", "PK\x05\x06",
    std::string(300, '['), std::string(4096, 'a'), "[[", "]]", " = ", "#", "'''", "\"\"\"", "\n\n", "\xef\xbb\xbf",
    "[agent]\n", "agent.x = 1\n", "\\\n", "//", "/*", "*/", ",}"};

std::string mutate(std::string data, Random& rng, const std::vector<std::string>& corpus) {
  const std::size_t rounds = 1 + rng.below(8);
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t at = rng.below(data.size() + 1);
    switch (rng.below(9)) {
      case 0:
        if (!data.empty()) data[rng.below(data.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:
        if (!data.empty()) data[rng.below(data.size())] = static_cast<char>(rng.below(256));
        break;
      case 2: data.insert(at, 1, static_cast<char>(rng.below(256))); break;
      case 3: data.erase(at, 1 + rng.below(16)); break;
      case 4: data.insert(at, kTokens[rng.below(kTokens.size())]); break;
      case 5: {  // repeat a piece of the input
        const std::size_t len = 1 + rng.below(64);
        data.insert(at, data.substr(rng.below(data.size() + 1), len));
        break;
      }
      case 6: {  // splice in a piece of another corpus entry
        const std::string& other = corpus[rng.below(corpus.size())];
        data.insert(at, other.substr(rng.below(other.size() + 1), 1 + rng.below(128)));
        break;
      }
      case 7: data.resize(at); break;
      case 8: {  // a digit changed into another number
        const std::size_t pos = data.find_first_of("0123456789", rng.below(data.size() + 1));
        if (pos != std::string::npos) data[pos] = static_cast<char>('0' + rng.below(10));
        break;
      }
    }
  }
  return data;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a run came to: "ok", or the error's text with its numbers left out
// (positions, sizes), so that each kind of refusal counts once.
std::string signature(std::string text) {
  std::erase_if(text, [](char c) { return c >= '0' && c <= '9'; });
  return text.substr(0, 160);
}

template <class R>
std::string outcome(const R& result) {
  if (result) return "ok";
  return signature(result.error().display());
}

// A failed round trip: the input is kept like a crash's.
[[noreturn]] void finding(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s:\n%s\n", what.c_str(), text.c_str());
  save_current();
  std::abort();
}

bool is_toml(const std::string& path) { return path.ends_with(".toml"); }

bool holds(const std::string& path, const std::string& host, const std::string& key) {
  if (is_toml(path)) {
    auto document = tolo::config_text::TomlDocument::parse(host, tolo::structured_limits::max_toml_depth);
    return !document || document->item_kind(key) != tolo::config_text::TomlItemKind::absent;
  }
  auto root = tolo::parse_json_document(host, path);
  return !root || root->as_object().contains(key);
}

// Contributes `document`'s item `key` to `host`, contributes it again and
// withdraws it, as three runs of the forward engine would: the file in
// between holds the host's keys (with their values, for JSON) and the key,
// the second contribution changes nothing and the withdrawal gives the host
// back. Keys no contribution may own and hosts that already hold the key
// are left out (the contribution would replace the user's item); every
// other readable host takes it.
std::string round_trip(const std::string& path, const std::string& host, const std::string& document,
                       const std::string& key) {
  if (!tolo::valid_ownership_key(key)) return "invalid key";
  if (holds(path, host, key)) return "held";
  const std::vector<std::string> owned = {key};
  auto installed = tolo::merge_contribution(path, host, tolo::ContributionDocument{document, key}, {});
  if (!installed) finding("a readable host was refused the contribution", host);
  if (is_toml(path)) {
    auto before = tolo::config_text::TomlDocument::parse(host);
    auto after = tolo::config_text::TomlDocument::parse(*installed);
    auto expected = before->items();
    expected.emplace(key, tolo::config_text::TomlDocument::parse(document)->item_kind(key));
    if (after->items() != expected) finding("the contributed file does not hold the host's items and the key", *installed);
  } else {
    tolo::json::Value expected = *tolo::parse_json_document(host, path);
    expected.as_object().set(key, *tolo::parse_json_document(document, path)->as_object().find(key));
    if (*tolo::parse_json_document(*installed, path) != expected)
      finding("the contributed file does not hold the host's members and the key", *installed);
  }
  auto again = tolo::merge_contribution(path, *installed, tolo::ContributionDocument{document, key}, owned);
  if (!again || *again != *installed) finding("contributing again changed the file", *installed);
  auto removed = tolo::merge_contribution(path, *installed, std::nullopt, owned);
  if (!removed || *removed != host) finding("withdrawing did not give the host back", *installed);
  return "ok";
}

const std::vector<std::string> kTomlHosts = {"", "# mine\nname = \"x\"\n\n[server]\nport = 1", "\r\n\n[t]\r\n"};
const std::vector<std::string> kTomlContributions = {
    "[agent]\nname = \"a\"\n", "agent = { x = 1 }", "agent.a = 1\n# b\nagent.b = [\n  2,\n]\n",
    "# mine\n[agent]\nx = 1\n\n# tools\n[agent.tools]\ny = 2\n[[agent.hooks]]\n"};
const std::vector<std::string> kJsonHosts = {"{}", "{ \"theme\": \"dark\" }\n", "{\r\n  // c\r\n  \"a\": 1,\r\n}"};
const std::vector<std::string> kJsonContributions = {"{\"agent\": {}}",
                                                     "{\n  \"agent\": {\n    \"x\": 1 // y\n  },\n}\n"};

// A host file: `input` takes each contribution; and `input` as a
// contribution document, its first table or object, goes into each host.
std::string round_trips(const std::string& path, const std::string& input, const std::vector<std::string>& hosts,
                        const std::vector<std::string>& contributions) {
  std::string seen;
  for (const std::string& contribution : contributions)
    seen += round_trip(path, input, contribution, "agent") + "|";
  // A readable host's shape, so that new shapes join the corpus: its line
  // ends, and how many items of each kind it holds.
  seen += input.ends_with('\n') ? "n" : "-";
  seen += input.find('\r') != std::string::npos ? "r" : "-";
  std::optional<std::string> key;
  if (is_toml(path)) {
    auto document = tolo::config_text::TomlDocument::parse(input, tolo::structured_limits::max_toml_depth);
    // Each kind of refusal once, whatever key it names.
    if (!document) return seen + signature(document.error().message.substr(0, document.error().message.find('`')));
    std::size_t kinds[5] = {};
    for (const auto& [name, kind] : document->items()) {
      ++kinds[std::min<std::size_t>(static_cast<std::size_t>(kind), 4)];
      if (!key && (kind == tolo::config_text::TomlItemKind::table || kind == tolo::config_text::TomlItemKind::inline_table))
        key = name;
    }
    for (std::size_t count : kinds) seen += std::to_string(std::min<std::size_t>(count, 3));
  } else {
    // The editors' refusal is one message; the reader's tells the kinds apart.
    auto read = tolo::json::read(input, {.comments = true, .trailing_commas = true});
    if (!read) return seen + signature(read.error().message);
    seen += std::to_string(read->is_object() ? std::min<std::size_t>(read->as_object().size(), 3) : 9);
    if (auto root = tolo::parse_json_document(input, path))
      for (const auto& member : root->as_object())
        if (!key && member.value.is_object()) key = member.key;
  }
  if (key)
    for (const std::string& host : hosts) seen += round_trip(path, host, input, *key) + "|";
  return seen;
}

// One reader: runs on `input` and names the outcome. `work` is a scratch
// directory the reader may use.
using Reader = std::function<std::string(const std::string& input, const fs::path& work)>;

std::map<std::string, Reader> readers() {
  const tolo::HarnessDescriptor& d = tolo::product_descriptor();
  std::map<std::string, Reader> out;
  out["bundle-archive"] = [&d](const std::string& input, const fs::path& work) {
    std::string result = outcome(tolo::read_bundle_zip_directory(input));
    // The whole check, with the claim's size and artifact digest matching
    // the mutant, so that the archive is read past the claim.
    const fs::path file = work / "bundle.zip";
    write_file(file, input);
    tolo::BundleClaim claim{file.string(), "qarn-bundle/2", "sha256:" + std::string(64, '0'),
                            tolo::sha256_prefixed_hex(input), input.size()};
    return result + "|" + outcome(tolo::read_and_check_bundle(d, claim, tolo::RequestedScope::none()));
  };
  out["bundle-manifest"] = [](const std::string& input, const fs::path&) {
    return outcome(tolo::parse_bundle_manifest(input)) + (tolo::parse_setup_passport(input) ? "|passport" : "");
  };
  out["plan"] = [&d](const std::string& input, const fs::path& work) {
    const fs::path file = work / "plan.json";
    write_file(file, input);
    auto plan = tolo::read_approved_plan(file.string());
    if (!plan) return outcome(plan);
    auto digest = tolo::digest_plan_object(*plan);
    if (!digest) return outcome(digest);
    const std::optional<tolo::BundleClaim> bundle;
    const std::optional<std::string> prefix;
    const std::string target = (work / "target").string();
    fs::create_directories(target);
    const std::string release = "sha256:" + std::string(64, '7');
    const tolo::AdmissionRequest request{target, *digest, release, bundle, prefix};
    return outcome(tolo::admit_configuration_plan_at(d, *plan, request, 1'700'000'000));
  };
  out["state"] = [&d](const std::string& input, const fs::path& work) {
    write_file(work / d.state_file, input);
    return outcome(tolo::read_provider_state(d, work.string()));
  };
  out["slot-record"] = [&d](const std::string& input, const fs::path& work) {
    write_file(work / "slot-000000000001" / "slot.json", input);
    return outcome(tolo::read_slot_record(d, (work / "slot-000000000001").string()));
  };
  out["journal"] = [](const std::string& input, const fs::path& work) {
    write_file(work / "journal.json", input);
    return outcome(tolo::read_journal(work.string()));
  };
  out["written-fields"] = [&d](const std::string& input, const fs::path& work) {
    write_file(work / ".tolo-setup-system" / "written-fields.json", input);
    return outcome(tolo::read_written_fields(d, work.string()));
  };
  out["instruction"] = [&d](const std::string& input, const fs::path& work) {
    write_file(work / "AGENTS.md", input);
    const std::string root = work.string();
    // The file as the target holds it, and the same bytes as the section
    // a caller hands in.
    return outcome(tolo::prepare_patch_instruction_region(d, root, ":::begin-qarn\nbe kind\n:::end-qarn\n")) + "|" +
           outcome(tolo::prepare_detach_instruction_region(d, root)) + "|" +
           outcome(tolo::prepare_patch_instruction_region(d, root, input));
  };
  out["setup-manifest"] = [](const std::string& input, const fs::path&) {
    auto manifest = tolo::parse_setup_manifest(input);
    return manifest ? std::string("ok") : signature(manifest.error().display());
  };
  out["toml"] = [](const std::string& input, const fs::path&) {
    return round_trips("config.toml", input, kTomlHosts, kTomlContributions);
  };
  out["jsonc"] = [](const std::string& input, const fs::path&) {
    return round_trips("settings.jsonc", input, kJsonHosts, kJsonContributions);
  };
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: " << argv[0] << " <reader> <seed directory> <output directory> <seconds> [<random seed>]\n";
    return 2;
  }
  const std::string name = argv[1];
  const fs::path seeds = argv[2];
  const fs::path output = argv[3];
  const double seconds = std::stod(argv[4]);
  const std::uint64_t seed = argc > 5 ? std::stoull(argv[5]) : 1;
  auto all = readers();
  if (!all.count(name)) {
    std::cerr << "no reader " << name << "; the readers are:";
    for (const auto& [n, r] : all) std::cerr << " " << n;
    std::cerr << "\n";
    return 2;
  }
  const Reader& reader = all[name];

  std::vector<std::string> corpus;
  for (const auto& entry : fs::directory_iterator(seeds))
    if (entry.is_regular_file()) corpus.push_back(read_all(entry.path()));
  if (corpus.empty()) {
    std::cerr << "no seeds in " << seeds << "\n";
    return 2;
  }
  fs::create_directories(output);
  const fs::path work = fs::temp_directory_path() / ("tolo-fuzz-" + name + "-" + std::to_string(::getpid()));
  fs::create_directories(work);
  g_crash_path = (output / ("crash-" + name + "-" + std::to_string(seed))).string();
  __sanitizer_set_death_callback(save_current);
  ::signal(SIGALRM, on_timeout);

  Random rng(seed);
  std::set<std::string> outcomes;
  std::uint64_t runs = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // With no time given every seed runs once, unchanged: a kept input replays.
  const std::size_t seeds_count = corpus.size();
  while (seconds > 0 ? std::chrono::steady_clock::now() < deadline : runs < seeds_count) {
    const std::string& parent = corpus[rng.below(corpus.size())];
    g_current = runs < seeds_count ? corpus[runs] : mutate(parent, rng, corpus);
    itimerval limit{{0, 0}, {10, 0}};
    ::setitimer(ITIMER_REAL, &limit, nullptr);
    const std::string seen = reader(g_current, work);
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    if (outcomes.insert(seen).second && corpus.size() < 512) corpus.push_back(g_current);
    ++runs;
  }
  fs::remove_all(work);
  std::cout << name << ": " << runs << " runs, " << outcomes.size() << " distinct outcomes, corpus " << corpus.size()
            << ", no crash\n";
  return 0;
}
