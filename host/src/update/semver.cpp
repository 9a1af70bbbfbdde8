/*
 * Parses version text by cutting off build metadata after the first '+', then a pre-release after
 * the first '-' of what remains, and splitting the rest at exactly two dots into three numbers.
 * Identifier lists are checked by valid_identifiers and core numbers by version_number, and both
 * refuse leading zeros where the rules call for it. compare_precedence compares the three numbers,
 * then the pre-release identifiers one by one through compare_identifier. Build metadata is parsed
 * and kept but takes no part in ordering.
 */
#include "update/semver.h"

#include <charconv>

namespace talvora::update {
namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view part) {
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dot-separated identifiers; pre-release numbers may not have leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    // When no dot is left, dot is npos, so the length is npos and the part runs to the end:
    // "alpha.1" gives "alpha", then "1".
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      if (!identifier_char(c)) return false;
    }
    // Only pre-release lists pass numeric_rule, so the build "001" is accepted while the
    // pre-release "01" is refused; a lone "0" passes both.
    if (numeric_rule && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Error invalid(std::string_view text) {
  return make_error("invalid semantic version \"" + std::string(text) + "\"");
}

Result<uint64_t> version_number(std::string_view part, std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // Refuses empty parts, values too large for uint64_t (from_chars reports an error), trailing
  // non-digits such as "3a", and leading zeros such as "01".
  if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
      (part.size() > 1 && part[0] == '0'))
    return invalid(text);
  return value;
}

int sign(int v) {
  return (v > 0) - (v < 0);
}

// Numeric identifiers (which have no leading zeros, and may exceed any integer type) compare by
// length, then digit by digit; they rank below alphanumeric ones, which compare in ASCII order.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Equal-length digit strings compare correctly as text, so "10" beats "9" by length alone, and
    // numbers longer than any integer type still order without conversion.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
  }
  // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
  if (na != nb) return na ? -1 : 1;
  return sign(a.compare(b));
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return invalid(text);
    core = core.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return invalid(text);
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return invalid(text);
  auto major = version_number(core.substr(0, d1), text);
  if (!major) return major.error_passed();
  // "1..3" yields an empty minor part here, which version_number refuses.
  auto minor = version_number(core.substr(d1 + 1, d2 - d1 - 1), text);
  if (!minor) return minor.error_passed();
  auto patch = version_number(core.substr(d2 + 1), text);
  if (!patch) return patch.error_passed();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  std::string_view x = a.pre_release, y = b.pre_release;
  for (;;) {
    const size_t dx = x.find('.'), dy = y.find('.');
    // With no dot, substr(0, npos) takes the whole remaining list.
    if (int c = compare_identifier(x.substr(0, dx), y.substr(0, dy)); c != 0) return c;
    // The longer list of identifiers ranks higher when all before are equal.
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return dx == dy ? 0 : (dx == std::string_view::npos ? -1 : 1);
    // Both dots were found here, so dx + 1 and dy + 1 stay within the views. For example, "alpha"
    // against "alpha.1" ends one step earlier with -1.
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

}  // namespace talvora::update
