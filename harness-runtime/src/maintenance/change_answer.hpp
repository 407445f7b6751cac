#pragma once
// What the reports of the changing commands read back from the change
// transaction's answer.

#include <string>

#include <functional>
#include <string>

#include "platform/json/value.hpp"

namespace tolo {

// The answer's "backup_ref" when the answer is an object and the member a
// string: the slot captured before the change. "(none)" otherwise.
std::string format_recorded_backup_ref(const json::Value& answer);

// The short form of the answer's "target_identity_digest" when it is a
// string member, "(none)" otherwise.
std::string format_recorded_identity(const json::Value& answer);

// One line for each file the answer's "left_in_place" names: a remove or
// restore left it as it is, since nothing proves what the provider owns in
// it. `road`, when given, says for a path what takes the provider's keys
// out of it (empty when nothing does), put after the line's "; ".
void print_left_in_place(const json::Value& answer,
                         const std::function<std::string(const std::string& path)>& road = {});

}  // namespace tolo
