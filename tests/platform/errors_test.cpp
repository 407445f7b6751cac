/*
 * Checks how a failure is recorded, turned into text and carried to the wire. A ProviderError
 * starts with a code and a text; callers then add clauses and ways out, and to_protocol_error
 * turns the record into a ProtocolError whose reason may be coarser than the code. The tests build
 * such records by hand and compare the rendered text on both sides, then the answers of the
 * predicates that callers decide by. Order matters throughout, because clauses are rendered in the
 * order they were given. The last test covers the quoting of text with invisible characters.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/unicode.hpp"
#include "platform/errors.hpp"

namespace tolo {
namespace {

TEST(ProviderErrors, ConversionToTheWire) {
  struct Case {
    ErrorCode code;
    std::string reason;
  };
  // Four codes keep their names on the wire, three fold into provider_unavailable, and
  // integrity_mismatch is renamed to digest_mismatch. Whoever needs to tell the folded ones apart
  // must do so before the conversion.
  const std::vector<Case> cases = {
      {ErrorCode::unsupported_operation, "unsupported_operation"},
      {ErrorCode::unsupported_bundle_format, "unsupported_bundle_format"},
      {ErrorCode::recovery_required, "recovery_required"},
      {ErrorCode::stale, "stale"},
      {ErrorCode::invalid_target, "provider_unavailable"},
      {ErrorCode::lock_unavailable, "provider_unavailable"},
      {ErrorCode::state_unavailable, "provider_unavailable"},
      {ErrorCode::integrity_mismatch, "digest_mismatch"},
  };
  for (const auto& c : cases) {
    ProviderError e{c.code, "another process holds /t/.tolo-setup-system/target.lock", "EAGAIN"};
    ProtocolError p = to_protocol_error(e);
    EXPECT_EQ(display_reason_code(*p.reason), c.reason);
    EXPECT_EQ(p.message, e.message) << "the code's name is not put in front of the detail";
  }
  ProviderError e{ErrorCode::state_unavailable, "cannot create /t/.tolo-setup-system", "No space left on device"};
  EXPECT_EQ(e.display(), "state_unavailable: cannot create /t/.tolo-setup-system") << "the source is never shown";
  // A declaration error is shown behind a fixed phrase where a coded one shows its reason, and an
  // empty detail still leaves the colon and the space.
  EXPECT_EQ(ProtocolError::declaration("").display(), "provider declaration is invalid: ");
  EXPECT_EQ(ProtocolError::coded(ReasonCode::stale, "x").display(), "stale: x");
}

// A failure is rendered once, where it is answered: its text, what callers
// added on the way up, then the way out, each cause kind as it is named.
TEST(FailureRecord, RendersTextThenWhatWasAddedThenTheWayOut) {
  // The cause is set apart from the message and does not show by itself: a case that wants it in
  // the text has to put cause.text() there, as the damaged record does in an added clause.
  const auto failed = [](std::string message, std::optional<NamedCause> cause) {
    ProviderError error{ErrorCode::state_unavailable, std::move(message), std::nullopt};
    error.cause = std::move(cause);
    return error;
  };
  // The kind decides how text() joins path and detail: a failed call gives "/t/AGENTS.md:
  // Input/output error", an entry in the way gives "/p/bin is a symbolic link". With an empty path
  // the detail stands alone, with no separator before it.
  const NamedCause call{NamedCause::Kind::failed_call, "/t/AGENTS.md", "Input/output error", EIO};
  const NamedCause in_the_way{NamedCause::Kind::in_the_way, "/p/bin", "is a symbolic link", 0};
  const NamedCause damaged{NamedCause::Kind::damaged, "", "database disk image is malformed", 0};
  const NamedCause sqlite_io{NamedCause::Kind::failed_call, "", "disk I/O error", 0};
  struct Case {
    std::string name;
    ProviderError error;
    std::vector<Clause> added;
    std::optional<Clause> way_out;
    std::string rendered;
  };
  // A clause brings the joint that goes before it, "; " unless another is given. So "fixed" with
  // {"first"} and {"second", ", so "} reads "fixed; first, so second", and the way out comes last
  // with its own joint.
  const std::vector<Case> cases = {
      {"text alone", failed("fixed", std::nullopt), {}, std::nullopt, "fixed"},
      {"a failed call",
       failed("fixed; " + call.text(), call),
       {},
       Clause{"once it can be read, the command can be run again"},
       "fixed; /t/AGENTS.md: Input/output error; once it can be read, the command can be run again"},
      {"an entry in the way",
       failed("fixed; " + in_the_way.text(), in_the_way),
       {},
       Clause{"move it out of the prefix, then run the same command again", ": "},
       "fixed; /p/bin is a symbolic link: move it out of the prefix, then run the same command again"},
      {"a damaged record",
       failed("fixed", damaged),
       {{"the forward store is damaged: " + damaged.text()}},
       Clause{"recover-operation --target /t --json moves it aside"},
       "fixed; the forward store is damaged: database disk image is malformed; recover-operation --target /t --json "
       "moves it aside"},
      {"SQLite's own I/O error, no path",
       failed("fixed; " + sqlite_io.text(), sqlite_io),
       {{"nothing was done"}},
       Clause{"the command can be run again", ", and "},
       "fixed; disk I/O error; nothing was done, and the command can be run again"},
      {"what callers added, in order",
       failed("fixed", std::nullopt),
       {{"first"}, {"second", ", so "}},
       std::nullopt,
       "fixed; first, so second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderError error = c.error;
    for (const Clause& clause : c.added) error.add(clause.text, clause.joint);
    error.way_out = c.way_out;
    EXPECT_EQ(error.rendered(), c.rendered);
    EXPECT_EQ(error.display(), "state_unavailable: " + c.rendered);
    // Rendering and adding must leave message alone, since the wire carries it apart from the
    // clauses.
    EXPECT_EQ(error.message, c.error.message) << "the text is left as it was met";
    // On the wire the same bytes, with the way out still known as one and
    // the cause kept.
    const ProtocolError wire = to_protocol_error(error);
    EXPECT_EQ(wire.rendered(), c.rendered);
    EXPECT_EQ(wire.display(), "provider_unavailable: " + c.rendered);
    EXPECT_EQ(wire.way_out.has_value(), c.way_out.has_value());
    EXPECT_EQ(wire.cause.has_value(), c.error.cause.has_value());
  }
}

// What a caller adds after a way out was given goes after it, and a second
// way out after the first, in both records: the answer reads in the order
// each was met.
TEST(FailureRecord, WhatIsAddedAfterAWayOutFollowsIt) {
  // The order of calls is the test here: way out, clause, way out. The second way out must neither
  // replace the first nor move ahead of the clause between them.
  ProviderError error{ErrorCode::state_unavailable, "fixed", std::nullopt};
  error.set_way_out(Clause{"the command can be run again"});
  error.add("the journal was left as it was");
  error.set_way_out(Clause{"recover-operation --target /t --json can be run again", ", and "});
  const std::string expected = "fixed; the command can be run again; the journal was left as it was, and "
                               "recover-operation --target /t --json can be run again";
  EXPECT_EQ(error.rendered(), expected);
  EXPECT_EQ(to_protocol_error(error).rendered(), expected);

  ProtocolError wire = ProtocolError::coded(ReasonCode::stale, "fixed");
  wire.set_way_out(Clause{"plan and apply it again"});
  wire.add("no effect was made");
  EXPECT_EQ(wire.rendered(), "fixed; plan and apply it again; no effect was made");
  // Once a clause follows it, the way out no longer sits in way_out, though its words are still
  // rendered in their place. A test of that field alone would miss it, which is why says_way_out
  // exists.
  EXPECT_FALSE(wire.way_out.has_value());
}

// What a caller decides by is read off the record, never off its text: the
// failed call it names, and whether a way out was given and runs a command
// again. The wire keeps what was added apart from the text.
TEST(FailureRecord, DecisionsReadTheRecord) {
  // The errno goes into the text and into failed_call alike, but only the second may count for the
  // predicates.
  const auto call = [](int err) {
    ProviderError error{ErrorCode::state_unavailable, "cannot read /t/a: " + errno_text(err), std::nullopt};
    error.failed_call = {err, "read"};
    return error;
  };
  // The four flags are the expected answers. The last is checked on the wire record only, the
  // others on both records.
  struct Case {
    std::string name;
    ProviderError error;
    bool names_call;
    bool says_way_out;
    bool ends_with_run_again;
    bool says_run_again;
  };
  std::vector<Case> cases;
  cases.push_back({"a failed call", call(EIO), true, false, false, false});
  // ENOENT is an answer about the entry, not a failure of the call, so the record names no failed
  // call although failed_call is filled in.
  cases.push_back({"a call that found the entry absent", call(ENOENT), false, false, false, false});
  cases.push_back({"no call", ProviderError{ErrorCode::stale, "fixed", std::nullopt}, false, false, false, false});
  {
    ProviderError error = call(EIO);
    error.add("no effect was made");
    cases.push_back({"a failed call, then what stands", std::move(error), true, false, false, false});
  }
  {
    ProviderError error = call(EIO);
    error.set_way_out(run_again_clause("once it can be read, the command can be run again"));
    cases.push_back({"a failed call and its way out", std::move(error), true, true, true, true});
  }
  {
    // Here the two run-again questions part: a clause added later means the record no longer ends
    // with the run-again, yet it still says one.
    ProviderError error = call(EACCES);
    error.set_way_out(run_again_clause("the command can be run again"));
    error.add("the journal was left as it was");
    cases.push_back({"a run again given, then what stands", std::move(error), true, true, false, true});
  }
  {
    ProviderError error{ErrorCode::recovery_required, "fixed", std::nullopt};
    // A plain Clause has no run-again kind, so this counts as a way out and nothing more.
    error.set_way_out(Clause{"recover-operation --target /t --json moves it aside"});
    cases.push_back({"a way out that runs nothing again", std::move(error), false, true, false, false});
  }
  {
    ProviderError error{ErrorCode::recovery_required, "fixed", std::nullopt};
    // The kind makes this a run-again, not the words "can be run again". The joint may hold a
    // whole remark: the text reads "fixed; nothing was moved aside, and recover-operation" and so
    // on.
    error.set_way_out(Clause{"recover-operation --target /t --json can be run again", "; nothing was moved aside, and ",
                             WayKind::recover_again});
    cases.push_back({"recovery run again", std::move(error), false, true, true, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_failed_call(c.error), c.names_call);
    EXPECT_EQ(says_way_out(c.error), c.says_way_out);
    EXPECT_EQ(ends_with_run_again(c.error), c.ends_with_run_again);
    const ProtocolError wire = to_protocol_error(c.error);
    EXPECT_EQ(names_failed_call(wire), c.names_call);
    EXPECT_EQ(says_way_out(wire), c.says_way_out);
    EXPECT_EQ(ends_with_run_again(wire), c.ends_with_run_again);
    EXPECT_EQ(says_run_again(wire), c.says_run_again);
    EXPECT_EQ(wire.message, c.error.message);
    // Clauses cross one for one and are not folded into the message, so the wire side can still
    // answer the same questions.
    EXPECT_EQ(wire.added.size(), c.error.added.size());
    EXPECT_EQ(wire.rendered(), c.error.rendered());
  }
}

// A way out that names only what to put right is followed, where the
// command answers, by the command that then gets past it.
TEST(FailureRecord, PutRightFirstIsFollowedByTheCommand) {
  ProtocolError error = ProtocolError::coded(ReasonCode::provider_unavailable, "cannot open /t/a.md");
  error.way_out = Clause{"give its owner read permission back"};
  follow_with_command(error, "run the same plan-operation again");
  EXPECT_EQ(error.rendered(), "cannot open /t/a.md; give its owner read permission back") << "not marked";
  error.mark = FailureMark::put_right_first;
  follow_with_command(error, "run the same plan-operation again");
  // The second call must change nothing, so layers that each finish an answer cannot name the
  // command twice.
  follow_with_command(error, "run the same plan-operation again");
  EXPECT_EQ(error.rendered(),
            "cannot open /t/a.md; give its owner read permission back, then run the same plan-operation again");
}

// What a failure is travels with it as data, never to be read off its text.
TEST(FailureRecord, MarkAndFailureTravelToTheWire) {
  ProviderError error{ErrorCode::recovery_required, "fixed", std::nullopt};
  error.mark = FailureMark::link_in_prefix;
  // The error code is kept as data and adds nothing to the text, which stays "fixed" below.
  error.failure = std::error_code(ENOSPC, std::system_category());
  const ProtocolError wire = to_protocol_error(error);
  EXPECT_EQ(wire.mark, FailureMark::link_in_prefix);
  EXPECT_EQ(wire.failure, error.failure);
  EXPECT_EQ(wire.rendered(), "fixed");
}

TEST(QuotedForm, EscapesWhatCannotBeSeen) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "\"it's\""},
      {"a\tb\r\n\\", "\"a\\tb\\r\\n\\\\\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // printable non-ASCII stays
      {"e\xcc\x81", "\"e\\u{301}\""},                // a combining mark is escaped
      {"\xe2\x80\x8b", "\"\\u{200b}\""},             // zero-width space (format character)
      {"\xc2\xa0", "\"\\u{a0}\""},                   // no-break space
      {"\xff", "\"\xef\xbf\xbd\""},                  // not UTF-8: the replacement character
  };
  // The namespace is spelled out because a std::string argument would also bring std::quoted into
  // an unqualified call.
  for (const auto& [text, expected] : cases) EXPECT_EQ(tolo::quoted(text), expected);
}

}  // namespace
}  // namespace tolo
