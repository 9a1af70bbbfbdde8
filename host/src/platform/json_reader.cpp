#include "platform/json_reader.h"

#include <string>
#include <vector>

namespace talvora::platform {
namespace {

using nlohmann::json;

// The fault itself, without nlohmann's "parse error at line L, column C: ".
std::string description(const char* what) {
  std::string text = json_exception_text(what);
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  return text;
}

// Byte offset of the first bracket that opens a level deeper than kMaxJsonNesting.
size_t too_deep_offset(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonNesting) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Builds the value like nlohmann's own DOM parser, but refuses to nest deeper than
// kMaxJsonNesting: the text is never read past the level that is one too deep.
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(json::binary(std::move(value))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool key(string_t& name) {
    // operator[] finds an earlier occurrence, so the last one wins.
    member_ = &(*stack_.back())[name];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  // `position` counts the bytes read, the offending one included (one past the end for a text
  // that ends too early). nlohmann's own line and column count a line feed that it read ahead as
  // the start of the next line ("line 3, column 0"), so the position is worked out here.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& fault) {
    error_ = json_fault_at(text_, position > 0 ? position - 1 : 0, description(fault.what()));
    return false;
  }

  explicit Builder(std::string_view text) : text_(text) {}
  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  json* place(json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (static_cast<int>(stack_.size()) >= kMaxJsonNesting) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  std::string_view text_;
  json root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

// nlohmann's texts begin with its exception id ("[json.exception.parse_error.101] "); the
// description that follows is what a person needs.
std::string json_exception_text(const char* what) {
  std::string text(what);
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Lines and columns count from 1; a column counts bytes.
std::string json_fault_at(std::string_view text, size_t offset, std::string_view what) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  std::string out =
      "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
  return out.append(what);
}

std::string json_too_deep_text() {
  return "arrays and objects nest deeper than " + std::to_string(kMaxJsonNesting) + " levels";
}

Result<nlohmann::json> read_json(std::string_view text, JsonFault* fault) {
  // nlohmann takes a NUL outside a string for the end of the input, which would let anything
  // after it pass unread; JSON has no place for one anywhere.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (fault != nullptr) *fault = JsonFault::kSyntax;
    return make_error(json_fault_at(text, nul, "a NUL character is not allowed"));
  }
  Builder builder(text);
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return builder.take();
  if (fault != nullptr) *fault = builder.too_deep() ? JsonFault::kTooDeep : JsonFault::kSyntax;
  if (builder.too_deep())
    return make_error(json_fault_at(text, too_deep_offset(text), json_too_deep_text()));
  return make_error(builder.error());
}

}  // namespace talvora::platform
