#include "stream/args.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "shell/command.h"
#include "stream/diagnostics.h"

namespace talvora::stream {
namespace {

constexpr std::string_view kCommand = "stream_fetch";

std::string describe_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  std::string text(buffer, end);
  // A float that prints like an integer keeps a decimal point, so it cannot pass for one.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

Error argument_error(std::string_view member, std::string cause) {
  return make_error(shell::invalid_args_text(kCommand, member, cause));
}

Result<const nlohmann::json*> member(const nlohmann::json& args, std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end()) return &*it;
  }
  return argument_error(
      name, "command " + std::string(kCommand) + " missing required key " + std::string(name));
}

Result<std::string> read_string(const nlohmann::json& args, std::string_view name) {
  auto found = member(args, name);
  if (!found) return make_error(std::move(found).take_error());
  const nlohmann::json& value = **found;
  if (!value.is_string()) return argument_error(name, invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::map<std::string, std::string>> read_headers(const nlohmann::json& args) {
  constexpr std::string_view name = "headers";
  auto found = member(args, name);
  if (!found) return make_error(std::move(found).take_error());
  const nlohmann::json& value = **found;
  if (!value.is_object()) return argument_error(name, invalid_type(value, "a map"));
  std::map<std::string, std::string> headers;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_string()) return argument_error(name, invalid_type(entry, "a string"));
    headers.emplace(key, entry.get<std::string>());
  }
  return headers;
}

Result<std::vector<uint8_t>> read_body(const nlohmann::json& args) {
  constexpr std::string_view name = "body";
  auto found = member(args, name);
  if (!found) return make_error(std::move(found).take_error());
  const nlohmann::json& value = **found;
  if (!value.is_array()) return argument_error(name, invalid_type(value, "a sequence"));
  std::vector<uint8_t> body;
  body.reserve(value.size());
  for (const nlohmann::json& element : value) {
    if (element.is_number_unsigned()) {
      const auto n = element.get<uint64_t>();
      if (n > 255) {
        return argument_error(name,
                              "invalid value: " + describe_json_value(element) + ", expected u8");
      }
      body.push_back(static_cast<uint8_t>(n));
    } else if (element.is_number_integer()) {
      const auto n = element.get<int64_t>();
      if (n < 0 || n > 255) {
        return argument_error(name,
                              "invalid value: " + describe_json_value(element) + ", expected u8");
      }
      body.push_back(static_cast<uint8_t>(n));
    } else {
      return argument_error(name, invalid_type(element, "u8"));
    }
  }
  return body;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + describe_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "unit value";
}

Result<StreamFetchArgs> read_stream_fetch_args(const nlohmann::json& args) {
  StreamFetchArgs out;
  auto method = read_string(args, "method");
  if (!method) return make_error(std::move(method).take_error());
  out.method = std::move(method).value();
  auto url = read_string(args, "url");
  if (!url) return make_error(std::move(url).take_error());
  out.url = std::move(url).value();
  auto headers = read_headers(args);
  if (!headers) return make_error(std::move(headers).take_error());
  out.headers = std::move(headers).value();
  auto body = read_body(args);
  if (!body) return make_error(std::move(body).take_error());
  out.body = std::move(body).value();
  return out;
}

}  // namespace talvora::stream
