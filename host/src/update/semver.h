// Semantic Versioning 2.0.0: parsing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace talvora::update {

struct SemanticVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
};

// Numbers without leading zeros, optional pre-release and build identifiers.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Below zero when `a` has lower precedence than `b`, zero when equal, above zero when higher.
// Build metadata takes no part.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace talvora::update
