// The update manifest "latest.json" and the rules for the addresses the updater fetches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"
#include "platform/result.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace talvora::update {

// One release for this platform, as the manifest offers it.
struct Release {
  std::string version_text;
  SemanticVersion version;
  std::string notes;
  std::string pub_date;
  net::Url url;  // of the package
  Signature signature;
};

// An address the updater may fetch: https, or, when `allow_loopback_http` (test builds only),
// http to 127.0.0.1, [::1] or localhost.
Result<net::Url> parse_update_address(std::string_view text, bool allow_loopback_http);

// The rule for each redirect target of a chain that began at an address of the rule above: it is
// one too, and once a chain has reached https it never goes back to plain http, not even on the
// loopback host, as that would hand the rest of the transfer to whoever sits on the path.
Result<void> check_update_redirect(const net::Url& target, bool after_https,
                                   bool allow_loopback_http);

// Reads the manifest: {"version", "notes", "pub_date", "platforms": {PLATFORM: {"url",
// "signature"}}}, where "signature" is the Base64 of a ".minisig" file's text. Nothing when it
// has no entry for `platform`.
Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view platform,
                                              bool allow_loopback_http);

}  // namespace talvora::update
