// A way back to a test's own "document": the answer text.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "shell/channel.h"

namespace talvora::test {

class Collect final : public shell::Responder {
 public:
  explicit Collect(std::shared_ptr<std::string> into) : into_(std::move(into)) {}
  void answer(std::string text) override { *into_ = std::move(text); }

 private:
  std::shared_ptr<std::string> into_;
};

}  // namespace talvora::test
