/*
 * Turns members of the change transaction's JSON answer into report text. A member that is absent
 * or of the wrong type is tolerated, since the change is already made by then: the two formatters
 * fall back to a placeholder and the list printer prints nothing.
 */
#include "harness-runtime/src/maintenance/change_answer.hpp"

#include <fmt/format.h>

#include "harness-runtime/src/maintenance/report_text.hpp"

namespace tolo {

namespace {

constexpr std::string_view kNone = "(none)";

// The pointer refers into `answer` and is valid no longer than it; null covers both a missing
// member and one that is not a string.
const std::string* string_member(const json::Value& answer, std::string_view name) {
  const json::Value* member = answer.find(name);
  return member && member->is_string() ? &member->as_string() : nullptr;
}

}  // namespace

std::string format_recorded_backup_ref(const json::Value& answer) {
  const std::string* ref = string_member(answer, "backup_ref");
  return ref ? *ref : std::string(kNone);
}

std::string format_recorded_identity(const json::Value& answer) {
  const std::string* digest = string_member(answer, "target_identity_digest");
  return digest ? abbreviate_digest(*digest) : std::string(kNone);
}

void print_left_in_place(const json::Value& answer,
                         const std::function<std::string(const std::string& path)>& road) {
  const json::Value* left = answer.find("left_in_place");
  if (!left || !left->is_array()) return;
  for (const json::Value& path : left->as_array()) {
    if (!path.is_string()) continue;
    // Calling an empty std::function throws, so the default `road` is tested first; an empty
    // result also drops the "; " from the line.
    const std::string way = road ? road(path.as_string()) : "";
    print_line(fmt::format("  {} is left as it is: nothing proves what this provider owns in it{}{}",
                           path.as_string(), way.empty() ? "" : "; ", way));
  }
}

}  // namespace tolo
