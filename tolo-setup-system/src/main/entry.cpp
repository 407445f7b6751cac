/*
 * Turns the argument list into one command, runs it and maps the outcome to output and an exit
 * status. `run_command_line` checks the encoding, answers usage and version itself, then hands the
 * rest to the maintenance or the protocol path. Both paths parse, run, and then look for a records
 * failure that no call reported, before they claim success. They differ in how failure is told:
 * maintenance uses stderr and status 1, while a protocol refusal is a JSON answer on stdout with
 * status 0.
 */
#include "tolo-setup-system/src/main/entry.hpp"

#include <algorithm>
#include <cstdlib>

#include "harness-runtime/src/maintenance/executor.hpp"
#include "harness-runtime/src/wire/executor.hpp"
#include "platform/json/writer.hpp"
#include "tolo-setup-system/src/main/descriptor.hpp"
#include "platform/output.hpp"
#include "platform/unicode.hpp"
#include "storage/records/records_errors.hpp"

namespace tolo {
namespace {

// The placeholders are filled strictly by position, so the eight arguments at the end must keep
// the order of the text; `display_name` is passed twice because the text names the product in two
// places. A literal brace added to the text would have to be doubled.
void print_usage(const HarnessDescriptor& d) {
  std::string text = fmt::format(
      "{} {}\n"
      "An qarn installation component; use the qarn CLI for user workflows.\n"
      "Direct commands below are provider integration and maintenance interfaces.\n"
      "\n"
      "Configures {} ({}) in a caller-named target directory.\n"
      "Documented configuration home: {} ({})\n"
      "\n"
      "Provider commands (qarn protocol v3):\n"
      "  provider-info\n"
      "  status            --target <dir> --json\n"
      "  validate-bundle   --target <dir> --json --bundle <path> ...\n"
      "  plan-operation    --target <dir> --json --operation <op> ...\n"
      "  apply-operation   --target <dir> --json --plan <path> --plan-digest <d> ...\n"
      "  recover-operation --target <dir> --json\n"
      "  launch            --target <dir> --prefix <dir> --json [-- <args>]\n"
      "\n"
      "This build also installs {} itself. Those operations take a\n"
      "`--prefix` for the program, distinct from the `--target` that holds\n"
      "its configuration, and the bytes are fetched between planning and\n"
      "applying by whoever holds the network:\n"
      "\n"
      "  plan-operation  --operation software_install --target <dir> --prefix <dir> ...\n"
      "  apply-operation --prefix <dir> --software-artifact <file> ...\n"
      "\n"
      "Maintenance and compatibility commands:\n"
      "  list\n"
      "  status    --target <dir>\n"
      "  install   <setup> --target <dir>\n"
      "  select    <setup> --target <dir>\n"
      "  reinstall --target <dir>\n"
      "  diff      --target <dir>\n"
      "  backups   --target <dir>\n"
      "  restore   [--backup <ref>] --target <dir>\n"
      "  hold      --backup <ref> [--reason <why>] --target <dir>\n"
      "  release   --backup <ref> --target <dir>\n"
      "  remove    --target <dir>\n"
      "  adopt     --target <dir>\n"
      "  software  --prefix <dir>\n"
      "  rollback  --to <version> --prefix <dir>\n"
      "\n"
      "`software` reads the program directory and `rollback` points the\n"
      "command back at a version already in it -- installing a new one leaves\n"
      "the old tree in place and moves only the command. Both need no network,\n"
      "which is why they are commands you type; install and update need bytes\n"
      "fetched between planning and applying, so they stay on the wire above.\n"
      "\n"
      "`adopt` takes over a target still carrying {},\n"
      "written by the estate that came before this one. It is a command you\n"
      "type, never something install does behind you, and it deletes nothing.\n"
      "\n"
      "Every one takes an explicit --target, and the two program commands an\n"
      "explicit --prefix. There is no default: a change aimed at a guessed\n"
      "path is a change aimed at someone else's state. `rollback` names its\n"
      "version for the same reason -- there is no record of which was\n"
      "previous, only what is on disk.\n"
      "\n"
      "A backup is captured before every change, so `restore` always has\n"
      "something to return to. The pool rolls, so a long series of changes\n"
      "eventually evicts the oldest: `hold` keeps one until `release` lets\n"
      "it go, which is how a baseline survives more captures than the pool.\n"
      "Over the wire a bundle arrives with install or replace, and this\n"
      "build applies it; this human surface refuses bundles and reads\n"
      "setups from its own catalog.\n",
      d.provider_id, d.version, d.display_name, d.vendor, d.documented_home, d.home_variable, d.display_name,
      d.predecessor_stamp);
  write_stdout(text);
}

// A message names paths as they were found on disk; bytes of them that are
// not UTF-8 are shown as the replacement character, so that the error line is
// text and the refusal envelope is JSON.
void print_error(const HarnessDescriptor& d, const ProtocolError& error) {
  // Errors go to stderr, so a caller parsing stdout never finds a bare message where it expects
  // JSON.
  write_stderr(fmt::format("{}: {}\n", d.provider_id, lossy_utf8(error.display())));
}

// The error must carry a reason, since it is dereferenced unchecked. `run_protocol` keeps to this
// by sending declaration errors to `print_error` first.
void print_refusal(const ProtocolError& error) {
  json::Object envelope;
  envelope.push("state", "refused");
  envelope.push("rejected", true);
  envelope.push("reason", display_reason_code(*error.reason));
  envelope.push("detail", lossy_utf8(error.rendered()));
  write_stdout(json::to_compact(json::Value(std::move(envelope))) + "\n");
}

// A records read that a statement left open and that failed as it ended
// was answered by no call: the command that made it has not succeeded.
template <class T>
void refuse_unseen_records_failure(ProtocolResult<T>& answer) {
  // An answer that has already failed keeps its own error, which is the one the user needs; only a
  // success can be turned into a failure here.
  if (!answer) return;
  if (auto unseen = take_unseen_records_failure())
    answer = std::unexpected(to_protocol_error(records_failure_error(*unseen)));
}

// Needs at least one argument, as it reads the first one; `run_command_line` has dealt with the
// empty list before.
int run_protocol(const HarnessDescriptor& d, std::span<const std::string> arguments) {
  // Arguments after `--` belong to the program being launched. In `launch --target d -- --help`
  // the split falls on the `--`, the search for help stops there, and the launch goes ahead.
  // Without a `--` the split is the end of the list, so all the arguments are searched.
  auto split = std::find(arguments.begin(), arguments.end(), "--");
  // Help needs a known command. An unknown word followed by --help falls through to the request
  // parser, which decides what to report.
  if (auto command = parse_provider_command(arguments.front());
      command && std::find(arguments.begin(), split, "--help") != split) {
    write_stdout(command_help(*command));
    return 0;
  }
  // A command line that does not parse never reaches the provider, so it gets an error line and
  // status 1 instead of a refusal envelope.
  auto request = parse_provider_request(arguments);
  if (!request) {
    print_error(d, request.error());
    return 1;
  }
  auto answer = run_provider_request(d, *request);
  // Has to come before the answer is printed: once the JSON is on stdout, a success could not be
  // taken back.
  refuse_unseen_records_failure(answer);
  if (answer) {
    write_stdout(json::to_compact(*answer) + "\n");
    return 0;
  }
  // A declaration error is reported like a bad command line. Any other error is a valid protocol
  // answer, so it is printed as an envelope and exits with 0; a caller must read `rejected` or
  // `state`, because the exit status does not show a refusal.
  if (answer.error().is_declaration()) {
    print_error(d, answer.error());
    return 1;
  }
  print_refusal(answer.error());
  return 0;
}

// Every failure here, whether in parsing, in the command or in the records, becomes one line on
// stderr and status 1. No JSON envelope is printed, as this surface is meant for a person at a
// terminal.
int run_maintenance(const HarnessDescriptor& d, std::span<const std::string> arguments) {
  auto command = parse_maintenance_command(arguments);
  if (!command) {
    print_error(d, command.error());
    return 1;
  }
  auto done = run_maintenance_command(d, *command);
  // The command may have finished its work by now, yet it still exits with 1 if a records read
  // failed unseen.
  refuse_unseen_records_failure(done);
  if (!done) {
    print_error(d, done.error());
    return 1;
  }
  return 0;
}

}  // namespace

int run_command_line(std::span<const std::string> arguments) {
  // Covers every argument, including those after `--`, before any of them is interpreted. The
  // message leaves the argument out because its bytes are not text, and the process ends by abort,
  // without returning a status.
  for (const auto& argument : arguments) {
    if (!is_valid_utf8(argument)) {
      write_stderr("argument is not valid UTF-8\n");
      std::abort();
    }
  }
  const HarnessDescriptor& d = product_descriptor();
  // Testing for an empty list first makes `front()` valid here and in everything below. Only a
  // leading --help prints the full usage; a later one is left to the chosen surface.
  if (arguments.empty() || arguments.front() == "--help") {
    print_usage(d);
    return 0;
  }
  if (arguments.front() == "--version") {
    write_stdout(fmt::format("{} {}\n", d.provider_id, d.version));
    return 0;
  }
  // Maintenance words are tried first, so `list --json` still goes to the maintenance parser. Only
  // `status` is steered by the flag: `status --target d` is maintenance, `status --target d
  // --json` is protocol.
  if (is_maintenance_word(arguments.front())) {
    // status is also a protocol command, told apart by --json; without it
    // status is the maintenance command, which takes no --help.
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    if (!(arguments.front() == "status" && json)) return run_maintenance(d, arguments);
  }
  // Everything else ends up here, including words that neither surface knows, so it is the request
  // parser that turns those down.
  return run_protocol(d, arguments);
}

}  // namespace tolo
