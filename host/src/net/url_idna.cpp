// UTS 46 processing of international domain names, as browsers do it: non-transitional, no
// STD3 rules, bidi and joiner rules checked, hyphen positions and DNS lengths not checked.
//
// ICU does the mapping, normalisation and checks. libidn2 cannot: after mapping it applies the
// IDNA2008 repertoire, which refuses names that browsers accept ("♥.net", "≠", "a†--").
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <string>
#include <string_view>

#include "net/url_internal.h"

namespace talvora::net::url_detail {
namespace {

// Mapping changes of newer IDNA tables than the system's ICU knows (Unicode 15.1 and later).
// kIgnored: the code point is dropped.
constexpr UChar32 kIgnored = -1;
struct Override {
  UChar32 from_first, from_last, to;
};
constexpr Override kOverrides[] = {
    {0x04C0, 0x04C0, 0x04CF},    // CYRILLIC LETTER PALOCHKA, now mapped to its small form
    {0x180E, 0x180E, kIgnored},  // MONGOLIAN VOWEL SEPARATOR
    {0x1E9E, 0x1E9E, 0x00DF},    // LATIN CAPITAL LETTER SHARP S, now ß rather than "ss"
    {0x206A, 0x206F, kIgnored},  // deprecated format characters
    {0x2183, 0x2183, 0x2184},    // ROMAN NUMERAL REVERSED ONE HUNDRED
    {0x2F868, 0x2F868, 0x36FC},  // CJK COMPATIBILITY IDEOGRAPH-2F868, as its decomposition
};

const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? handle : nullptr;
  }();
  return idna;
}

constexpr uint32_t kToleratedErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

}  // namespace

bool idna_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 2) return false;

  // Bytes that are not UTF-8 become U+FFFD, which the mapping refuses.
  std::u16string wide(domain.size(), u'\0');
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                       &wide_len, domain.data(), static_cast<int32_t>(domain.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return false;
  wide.resize(static_cast<size_t>(wide_len));

  // Each replacement is no longer in UTF-16 than what it replaces, so this works in place.
  int32_t read = 0, written = 0;
  UChar* units = reinterpret_cast<UChar*>(wide.data());
  while (read < wide_len) {
    UChar32 c;
    U16_NEXT(units, read, wide_len, c);
    for (const Override& o : kOverrides) {
      if (c >= o.from_first && c <= o.from_last) {
        c = o.to;
        break;
      }
    }
    if (c != kIgnored) U16_APPEND_UNSAFE(units, written, c);
  }
  wide.resize(static_cast<size_t>(written));

  std::u16string ascii(wide.size() * 2 + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t len = uidna_nameToASCII(
        idna, reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
        reinterpret_cast<UChar*>(ascii.data()), static_cast<int32_t>(ascii.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      ascii.assign(static_cast<size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kToleratedErrors) != 0) return false;
    out.clear();
    out.reserve(static_cast<size_t>(len));
    for (int32_t i = 0; i < len; ++i) {
      // A name that ICU passes unencoded keeps only ASCII; anything else is refused.
      if (ascii[i] >= 0x80) return false;
      out.push_back(static_cast<char>(ascii[i]));
    }
    return true;
  }
  return false;
}

}  // namespace talvora::net::url_detail
