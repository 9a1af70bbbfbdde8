// The URL parser against the web platform's shared URL test data, plus the failure texts.
#include "net/url.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace talvora::net {
namespace {

using nlohmann::json;

// Reads one file of the shared test data under TALVORA_TEST_DATA_DIR/wpt-url/ and parses it whole.
// A missing file is recorded as a failure, but reading goes on; json::parse then throws on the
// empty text, and gtest reports that as a failure of the calling test.
json load(const std::string& name) {
  std::ifstream file(std::string(TALVORA_TEST_DATA_DIR) + "/wpt-url/" + name);
  EXPECT_TRUE(file.good()) << name;
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

// Renders an optional part the way the test data writes search and hash: the prefix joined to the
// text when there is text, otherwise empty. A query that is present but empty therefore also gives
// "". Example: query "a=1" with prefix "?" gives "?a=1".
std::string field_or_empty(const std::optional<std::string>& value, const char* prefix) {
  return value && !value->empty() ? prefix + *value : "";
}

// Compares one parse with a case of urltestdata.json; returns what differs, empty when nothing.
std::string compare(const Result<Url>& got, const json& want) {
  // A case marked as a failure passes exactly when parsing fails; the error text that came back is
  // not checked here.
  if (want.value("failure", false)) {
    return got.ok() ? "parsed as " + got->href + " but must fail" : "";
  }
  if (!got.ok()) return "failed with \"" + got.error() + "\"";
  const Url& url = *got;
  std::string diff;
  // Compares only the fields that a case names and appends each mismatch, so one message lists
  // every differing field of that case.
  auto check = [&](const char* name, const std::string& have) {
    if (want.contains(name) && want[name].get<std::string>() != have) {
      diff += std::string(" ") + name + ": got \"" + have + "\" want \"" +
              want[name].get<std::string>() + "\"";
    }
  };
  check("href", url.href);
  // The data's protocol keeps its trailing colon, so scheme "http" is compared as "http:".
  check("protocol", url.scheme + ":");
  check("username", url.username);
  check("password", url.password);
  check("hostname", url.host.value_or(""));
  // A missing port, including one dropped because it equals the scheme's default, is compared as
  // the empty string.
  check("port", url.port ? std::to_string(*url.port) : "");
  check("pathname", url.path);
  check("search", field_or_empty(url.query, "?"));
  check("hash", field_or_empty(url.fragment, "#"));
  return diff;
}

// Runs either the cases with a base or the cases whose base is null, so the two tests below split
// the shared file between them.
void run_url_cases(bool with_base) {
  int ran = 0;
  for (const json& item : load("urltestdata.json")) {
    // Entries that are not objects are skipped and are not counted in ran.
    if (!item.is_object()) continue;
    // Skips the case when its null-ness matches with_base: with true, cases with a null base are
    // left out; with false, cases that have a base are left out.
    if (item["base"].is_null() == with_base) continue;
    const std::string input = item["input"].get<std::string>();
    ++ran;
    std::string diff;
    if (with_base) {
      auto base = parse_url(item["base"].get<std::string>());
      // If the base itself does not parse, the case passes only when it is marked as a failure;
      // otherwise the base's own error is reported.
      if (!base.ok()) {
        diff = item.value("failure", false) ? "" : "base failed with \"" + base.error() + "\"";
      } else {
        diff = compare(parse_url(input, &*base), item);
      }
    } else {
      diff = compare(parse_url(input), item);
    }
    EXPECT_TRUE(diff.empty()) << "input \"" << input << "\""
                              << (with_base ? " base \"" + item["base"].get<std::string>() + "\""
                                            : "")
                              << ": " << diff;
  }
  EXPECT_GT(ran, 200);  // the data was found and read
}

TEST(UrlTestData, CasesWithoutBase) {
  run_url_cases(false);
}

TEST(UrlTestData, CasesWithBase) {
  run_url_cases(true);
}

TEST(UrlTestData, DomainToAscii) {
  int ran = 0;
  for (const json& item : load("toascii.json")) {
    if (!item.is_object()) continue;
    const std::string input = item["input"].get<std::string>();
    ++ran;
    auto url = parse_url("https://" + input + "/x");
    if (item["output"].is_null()) {
      EXPECT_FALSE(url.ok()) << "input \"" << input << "\" gave host " << url->host.value_or("");
    } else {
      ASSERT_TRUE(url.ok()) << "input \"" << input << "\" failed with \"" << url.error() << "\"";
      EXPECT_EQ(url->host, item["output"].get<std::string>()) << "input \"" << input << "\"";
      EXPECT_EQ(url->path, "/x") << "input \"" << input << "\"";
    }
  }
  EXPECT_GT(ran, 50);
}

// Pins the exact error text for each kind of failure. ASSERT_FALSE runs first, so error() is only
// read from a failed result.
TEST(UrlParser, FailureTexts) {
  const struct {
    const char* input;
    const char* text;
  } cases[] = {
      {"example.com/path", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://exa%25mple.com/", "invalid domain character"},
      {"sc://a<b/", "invalid domain character"},
      {"http://\xE2\x80\x8D.example/", "invalid international domain name"},
      {"http://xn--a.\xC3\x9F/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.ok()) << c.input << " parsed as " << url->href;
    EXPECT_EQ(url.error(), c.text) << c.input;
  }
}

// Maps 2^32 + 1 bytes, one past 4 GiB, with PROT_NONE, so any read of the input would fault. The
// test passes only if parse_url rejects the length before it reads a single byte.
TEST(UrlParser, RefusesInputBeyondFourGigabytesBeforeReadingIt) {
  // Address space only: the pages are never touched, so nothing is allocated.
  const size_t size = 0x100000000ull + 1;
  void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto url = parse_url(std::string_view(static_cast<const char*>(region), size));
  // Unmapped before the assertions, because a failing ASSERT returns early and would skip this.
  munmap(region, size);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "URLs more than 4 GB are not supported");
}

// Redirect targets are resolved against the URL that answered with them.
TEST(UrlParser, ResolvesRedirectLocations) {
  auto current = parse_url("http://127.0.0.1:8080/a/b/c?q=1#frag");
  ASSERT_TRUE(current.ok());
  // The expected hrefs follow from the base /a/b/c?q=1#frag. "next" replaces the last segment,
  // "../up" climbs from /a/b/ to /a/, and "//localhost" keeps only the scheme. A lone query keeps
  // the path, 443 is dropped as the https default, and an empty location keeps everything except
  // the fragment.
  const struct {
    const char* location;
    const char* href;
  } cases[] = {
      {"/next", "http://127.0.0.1:8080/next"},
      {"next", "http://127.0.0.1:8080/a/b/next"},
      {"../up?x=2", "http://127.0.0.1:8080/a/up?x=2"},
      {"//localhost/other", "http://localhost/other"},
      {"?only=query", "http://127.0.0.1:8080/a/b/c?only=query"},
      {"https://127.0.0.1:443/secure", "https://127.0.0.1/secure"},
      {"", "http://127.0.0.1:8080/a/b/c?q=1"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.location, &*current);
    ASSERT_TRUE(url.ok()) << c.location << ": " << url.error();
    EXPECT_EQ(url->href, c.href) << c.location;
  }
}

// port_or_default gives the written port or the scheme's default, and 0 where the scheme has none.
// port stays empty when the written port equals the default, as with https:443. sc has no default,
// so its 80 stays explicit.
TEST(UrlParser, PortOrDefault) {
  const struct {
    const char* input;
    uint16_t port;
    bool has_port;
  } cases[] = {
      {"http://h/", 80, false},        {"https://h:443/", 443, false},
      {"https://h:8443/", 8443, true}, {"ws://h/", 80, false},
      {"wss://h:0/", 0, true},         {"ftp://h/", 21, false},
      {"file:///etc/hosts", 0, false}, {"sc://h:80/", 80, true},
      {"mailto:a@b", 0, false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.input;
    EXPECT_EQ(url->port_or_default(), c.port) << c.input;
    EXPECT_EQ(url->port.has_value(), c.has_port) << c.input;
  }
}

}  // namespace
}  // namespace talvora::net
