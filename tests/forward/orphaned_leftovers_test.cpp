#include <gtest/gtest.h>
#include <fcntl.h>

#include <functional>

#include "forward/preparation/preparation.hpp"
#include "forward/store/orphaned_leftovers.hpp"
#include "forward/support/engine_fixture.hpp"
#include "storage/fs/unique_fd.hpp"

namespace tolo::forward {
namespace {

using test::EngineTarget;

std::string journal_of(std::string_view id, std::string_view backup_ref = "null",
                       std::string_view phase = "prepared") {
  return fmt::format(R"({{"backup_ref":{},"operation":"install","operation_id":"{}","phase":"{}",)"
                     R"("plan_digest":"sha256:{}","schema_version":1,"target_precondition_digest":"sha256:{}"}})",
                     backup_ref, id, phase, std::string(64, 'a'), std::string(64, 'b'));
}

struct Leftovers : EngineTarget {
  void write_journal(std::string_view text) { dir.write(control("journal.json"), text, 0600); }
  // op-1 admitted as prepared and staged: its transaction directory and
  // journal stand.
  void stage() {
    dir.write("notes.md", "mine\n");
    admit(request(), {change("notes.md", "new\n")});
    ASSERT_TRUE(prepare_forward_configuration(store(), request()).has_value());
  }
};

// Which leftovers no unfinished operation of the store owns, by what the
// store holds: the journal is owned only by the active operation it names,
// the transaction directory by the active operation unless that one could
// not have staged it.
TEST(OrphanedLeftovers, OwnedOnlyByTheUnfinishedOperationTheyBelongTo) {
  struct Case {
    const char* name;
    std::function<void(Leftovers&)> arrange;
    bool with_store;
    std::optional<std::string> journal_operation;
    bool transaction;
  };
  const auto both = [](Leftovers& t) {
    t.write_journal(journal_of("op-1"));
    t.dir.mkdir(t.control("transaction"));
  };
  const std::vector<Case> cases = {
      {"no store", both, false, "op-1", true},
      {"an empty store", both, true, "op-1", true},
      {"staged and unfinished", [](Leftovers& t) { t.stage(); }, true, std::nullopt, false},
      {"staged, then completed",
       [](Leftovers& t) {
         t.stage();
         t.exec("DELETE FROM changes; UPDATE operations SET phase='completed',active=NULL,context=x'7b7d',"
                "outcome=x'7b7d'");
       },
       true, "op-1", true},
      {"another operation unfinished and never staged",
       [](Leftovers& t) {
         t.admit(t.request("op-2"), {}, "applying");
         t.write_journal(journal_of("op-1"));
         t.dir.write(t.control("transaction/0"), "partial");
       },
       true, "op-1", true},
      {"another operation's journal over a staged one",
       [](Leftovers& t) {
         t.stage();
         t.write_journal(journal_of("op-2"));
       },
       true, "op-2", false},
      {"made by the unfinished operation before its stage was recorded",
       [](Leftovers& t) {
         t.admit(t.request(), {}, "applying");
         t.dir.mkdir(t.control("transaction"));
       },
       true, std::nullopt, false},
      {"a backup-path journal", [](Leftovers& t) { t.write_journal(journal_of("op-1", R"("slot-000000000001")")); },
       false, std::nullopt, false},
      {"a committed journal", [](Leftovers& t) { t.write_journal(journal_of("op-1", "null", "committed")); }, false,
       std::nullopt, false},
      {"a journal that does not parse", [](Leftovers& t) { t.write_journal("{"); }, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Leftovers t;
    if (c.with_store) t.store();
    c.arrange(t);
    const std::string control = t.dir.at(t.control());
    const auto found = [&]() -> Result<OrphanedLeftovers> {
      if (c.with_store) return find_orphaned_leftovers(t.store().control_fd(), control, &t.store().database());
      const UniqueFd fd(::open(control.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return find_orphaned_leftovers(fd.get(), control, nullptr);
    }();
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->journal_operation, c.journal_operation);
    EXPECT_EQ(found->transaction, c.transaction);
  }
}

}  // namespace
}  // namespace tolo::forward
