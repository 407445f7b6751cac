/*
 * Turns a message format that starts with "cannot " and a listed verb into that verb's past form,
 * or an empty view when either is absent.
 */
#include "storage/fs/sys_result.hpp"

#include <utility>

namespace tolo {

std::string_view call_done(std::string_view format) {
  constexpr std::string_view kCannot = "cannot ";
  constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"list ", "listed"},         {"read ", "read"},      {"open ", "opened"},     {"lock ", "locked"},
      {"look for ", "looked for"}, {"stage ", "staged"},   {"remove ", "removed"},  {"flush ", "flushed"},
      {"create ", "created"},      {"write ", "written"},  {"rename ", "renamed"},  {"reach ", "reached"}};
  if (!format.starts_with(kCannot)) return {};
  format.remove_prefix(kCannot.size());
  // The blank ending each verb makes it match as a whole word.
  for (const auto& [verb, done] : kVerbs)
    if (format.starts_with(verb)) return done;
  return {};
}

}  // namespace tolo
