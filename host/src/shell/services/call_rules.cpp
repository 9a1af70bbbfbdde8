/*
 * Splits a call name at its first dot into a group and an operation. A call from an absent group
 * gets the "not enabled" text, and a refused window or app operation gets the "not allowed" text.
 * Every other call yields nothing, so the table decides it.
 */
#include "shell/services/call_rules.h"

#include <algorithm>
#include <iterator>

namespace talvora::shell::services {
namespace {

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

std::string not_allowed_text(std::string_view group, std::string_view operation) {
  std::string text(group);
  text.append(" > ").append(operation).append(" is not allowed");
  return text;
}

std::string not_enabled_text(std::string_view group) {
  std::string text = "module ";
  text.append(group).append(" is not enabled");
  return text;
}

std::optional<std::string> refusal(std::string_view call) {
  const size_t dot = call.find('.');
  const std::string_view group = call.substr(0, dot);
  // A call with no dot has an empty operation. A call such as "process" is still refused, because
  // its group is checked first.
  const std::string_view operation = dot == std::string_view::npos ? "" : call.substr(dot + 1);
  if (listed(kAbsentGroups, group)) return not_enabled_text(group);
  if (group == "window" && listed(kRefusedWindowOperations, operation))
    return not_allowed_text(group, operation);
  if (group == "app" && listed(kRefusedAppOperations, operation))
    return not_allowed_text(group, operation);
  return std::nullopt;
}

}  // namespace talvora::shell::services
