/*
 * Turns the text of the update manifest into a Release for one platform, and holds the rule for
 * the addresses the updater may fetch. parse_manifest reads the version and the optional notes and
 * date first, then the platform's entry. That entry's url goes through parse_update_address and
 * its signature through decode_signature. check_update_redirect applies the same address rule to
 * each redirect. Every failure comes back as an Error whose text starts with "the update
 * manifest".
 */
#include "update/manifest.h"

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace talvora::update {
namespace {

using nlohmann::json;

Error manifest_error(const std::string& what) {
  return make_error("the update manifest " + what);
}

// A member that must be a string when present; "" when absent.
Result<std::string> optional_text(const json& object, const char* name) {
  auto it = object.find(name);
  // An absent member and an empty one both give "", so a caller cannot tell them apart.
  if (it == object.end()) return std::string();
  if (!it->is_string())
    return manifest_error(std::string("has a \"") + name + "\" that is not text");
  return it->get<std::string>();
}

}  // namespace

Result<net::Url> parse_update_address(std::string_view text, bool allow_loopback_http) {
  auto url = net::parse_url(text);
  if (!url) return make_error("\"" + std::string(text) + "\" is not a web address: " + url.error());
  // Any https address with a non-empty host passes, whatever `allow_loopback_http` says.
  if (url->scheme == "https" && url->host && !url->host->empty()) return url;
  const bool loopback =
      url->host == "127.0.0.1" || url->host == "[::1]" || url->host == "localhost";
  if (allow_loopback_http && url->scheme == "http" && loopback) return url;
  return make_error("\"" + std::string(text) + "\" is not an https address" +
                    (allow_loopback_http ? " nor an http address on the loopback host" : ""));
}

Result<void> check_update_redirect(const net::Url& target, bool after_https,
                                   bool allow_loopback_http) {
  const std::string to = "a redirect to \"" + target.href + "\" was refused: ";
  if (after_https && target.scheme != "https")
    return make_error(to + "it leaves https for plain http");
  // The reason parse_update_address gave is dropped, and the refusal is worded afresh.
  if (auto allowed = parse_update_address(target.href, allow_loopback_http); !allowed) {
    return make_error(to + "it is not an https address" +
                      (allow_loopback_http ? " nor an http address on the loopback host" : ""));
  }
  return {};
}

Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view platform,
                                              bool allow_loopback_http) {
  auto read = platform::read_json(text);
  if (!read) return manifest_error("is not JSON: " + read.error());
  json doc = std::move(read).value();
  if (!doc.is_object()) return manifest_error("is not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return manifest_error("has no \"version\" text");
  Release release;
  release.version_text = version->get<std::string>();
  auto parsed = parse_semantic_version(release.version_text);
  if (!parsed) return manifest_error("has " + parsed.error());
  release.version = std::move(parsed).value();
  auto notes = optional_text(doc, "notes");
  if (!notes) return notes.error_passed();
  release.notes = std::move(notes).value();
  auto date = optional_text(doc, "pub_date");
  if (!date) return date.error_passed();
  release.pub_date = std::move(date).value();

  // Version, notes and date are all checked before the platform is looked up, so a malformed
  // manifest is an error even when it offers nothing for this platform.
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return manifest_error("has no \"platforms\" object");
  auto entry = platforms->find(std::string(platform));
  // A missing entry gives an empty optional, not an error.
  if (entry == platforms->end()) return std::optional<Release>();
  if (!entry->is_object())
    return manifest_error("has an entry for " + std::string(platform) + " that is not an object");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string())
    return manifest_error("has no \"url\" and \"signature\" texts for " + std::string(platform));
  auto address = parse_update_address(url->get_ref<const std::string&>(), allow_loopback_http);
  if (!address) return manifest_error("names a package at " + address.error());
  release.url = std::move(address).value();
  auto sig = decode_signature(signature->get_ref<const std::string&>());
  if (!sig) return manifest_error("has a signature that cannot be read: " + sig.error());
  release.signature = std::move(sig).value();
  return std::optional<Release>(std::move(release));
}

}  // namespace talvora::update
