// HTTP request methods: the nine standard ones and methods of their own.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::net {

class Method {
 public:
  enum class Kind { kGet, kPost, kPut, kDelete, kHead, kOptions, kConnect, kPatch, kTrace, kOther };

  // "GET", "POST", ... compared with case are standard; any other non-empty token of ASCII
  // letters, digits and !*+-.^_`|~ is a method of its own, kept as written. Anything else fails
  // with "invalid HTTP method".
  static Result<Method> parse(std::string_view text);

  static Method get() { return Method(Kind::kGet, "GET"); }

  Kind kind() const { return kind_; }
  // The name as it goes on the request line.
  const std::string& name() const { return name_; }
  // Whether a body given with the request is attached (standard POST, PUT and PATCH only).
  bool carries_body() const {
    return kind_ == Kind::kPost || kind_ == Kind::kPut || kind_ == Kind::kPatch;
  }

 private:
  Method(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

}  // namespace talvora::net
