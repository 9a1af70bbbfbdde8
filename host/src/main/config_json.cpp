#include "main/config_json.h"

#include <vector>

#include "platform/utf8.h"

namespace talvora::app {
namespace {

using nlohmann::json;

// nlohmann's texts begin with its exception id ("[json.exception.parse_error.101] "); the
// description that follows is what a person needs.
std::string without_exception_id(const char* what) {
  std::string text(what);
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// The fault itself, without nlohmann's "parse error at line L, column C: ".
std::string description(const char* what) {
  std::string text = without_exception_id(what);
  if (text.starts_with("parse error")) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  return text;
}

// Lines and columns count from 1; a column counts bytes.
std::string at_position(std::string_view text, size_t offset, const std::string& what) {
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
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + what;
}

// Byte offset of the first bracket that opens a level deeper than kMaxNesting.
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
      if (++depth > kMaxNesting) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Builds the value like nlohmann's own DOM parser, but refuses to nest deeper than kMaxNesting.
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
    error_ = at_position(text_, position > 0 ? position - 1 : 0, description(fault.what()));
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
    if (static_cast<int>(stack_.size()) >= kMaxNesting) {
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

std::optional<std::string> utf8_fault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const platform::Utf8Sequence seq = platform::utf8_sequence(bytes.substr(i));
    if (!seq.valid) {
      // A sequence that is well formed as far as it goes but meets the end of the text.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      const bool cut = i + seq.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4;
      return (cut ? "incomplete UTF-8 character at byte offset "
                  : "invalid UTF-8 at byte offset ") +
             std::to_string(i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

Result<nlohmann::json> parse_json_text(std::string_view text) {
  // nlohmann skips a leading byte-order mark silently; the file's grammar has no room for one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return make_error(at_position(text, 0, "a byte-order mark is not allowed"));
  }
  // nlohmann takes a NUL outside a string for the end of the input, which would let anything
  // after it pass unread; the grammar has no place for one anywhere.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return make_error(at_position(text, nul, "a NUL character is not allowed"));
  }
  Builder builder(text);
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return builder.take();
  if (builder.too_deep()) {
    return make_error(at_position(
        text, too_deep_offset(text),
        "arrays and objects nest deeper than " + std::to_string(kMaxNesting) + " levels"));
  }
  return make_error(builder.error());
}

Result<std::string> pretty_json_text(const nlohmann::json& value) {
  // nlohmann's pretty form with two blanks and without ASCII escaping is exactly the file's form:
  // only U+0000..U+001F, the quote and the backslash are escaped, \u00xx in lower case.
  try {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& fault) {
    return make_error(without_exception_id(fault.what()));
  }
}

}  // namespace talvora::app
