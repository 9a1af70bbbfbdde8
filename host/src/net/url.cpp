// The basic URL parser (a state machine over the input, one pass) and the URL serialiser.
#include "net/url.h"

#include <string>
#include <string_view>

#include "net/url_internal.h"

namespace talvora::net {
namespace {

using namespace url_detail;

constexpr char kNoBase[] = "relative URL without a base";
constexpr char kTooLong[] = "URLs more than 4 GB are not supported";

// The parser's states. Each loop turn in run() handles one input position in the current state; a
// state that wants the next state to read the same character again steps p_ back by one before the
// loop's increment.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The default port of a special scheme; -1 for file, which has none, and -2 when not special.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  if (scheme == "file") return -1;
  return -2;
}

bool is_c0_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// "C:" or "C|".
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The drive letter must end the text or be followed by '/', '\\', '?' or '#': "C:/x" and "C:"
// pass, "C:x" fails.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// Any mix of "." and "%2e" in either case counts: "..", ".%2E", "%2e." and "%2e%2e".
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) ||
           (s[3] == '.' && is_single_dot(s.substr(0, 3)));
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

// A list path is kept serialised: each segment as "/" and its text.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  Result<Url> run();

 private:
  // Gives -1 past the end, and also for p_ wrapped to SIZE_MAX by a step back from position 0;
  // otherwise gives the byte as 0..255, so -1 never stands for a real byte.
  int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : -1; }
  bool special() const { return special_; }
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = default_port(url_.scheme) != -2;
  }
  bool remaining_starts_with(char c) const { return at(p_ + 1) == c; }

  // Drops the last segment by cutting at the final '/': "/a/b" becomes "/a", "/a" becomes "", and
  // "" stays as it is.
  void shorten_path() {
    // A lone drive letter ("/C:") of a file URL stays.
    if (url_.scheme == "file" && url_.path.size() == 3 && is_ascii_alpha(url_.path[1]) &&
        url_.path[2] == ':') {
      return;
    }
    size_t slash = url_.path.rfind('/');
    if (slash != std::string::npos) url_.path.resize(slash);
  }

  // A "?" starts the query and a "#" the fragment, both empty so far.
  bool enter_query_or_fragment(int c, State& state) {
    if (c == '?') {
      url_.query = "";
      state = State::kQuery;
      return true;
    }
    if (c == '#') {
      url_.fragment = "";
      state = State::kFragment;
      return true;
    }
    return false;
  }

  void take_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Non-special schemes get opaque hosts; special ones get domain, IPv4 or IPv6 parsing. On
  // failure url_.host is left alone and the error is passed up.
  Result<void> finish_host(std::string_view text) {
    auto host = parse_host(text, !special());
    if (!host.ok()) return host.error_passed();
    url_.host = std::move(*host);
    return {};
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  size_t p_ = 0;
  bool special_ = false;
};

Result<Url> Parser::run() {
  State state = State::kSchemeStart;
  std::string buffer;
  // inside_brackets keeps the colons of "[::1]" from ending the host; password_token_seen records
  // that the first ':' of the userinfo has already split username from password.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

  // The pointer may step back one before the start ("start over"), so it wraps through -1.
  for (;; ++p_) {
    const int c = at(p_);
    switch (state) {
      case State::kSchemeStart:
        if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
          buffer.push_back(platform::ascii_lower(static_cast<char>(c)));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          // At position 0 this wraps p_ to SIZE_MAX, and the loop's increment brings it back to 0,
          // so the no-scheme state rereads the first character.
          --p_;
        }
        break;

      case State::kScheme:
        if (c != -1 && (is_ascii_alpha(static_cast<char>(c)) ||
                        is_ascii_digit(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(platform::ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          // A special scheme that equals the base's may still be relative, as "http:foo" against
          // an http base. A non-special scheme followed by "/" may have an authority, and that
          // slash is consumed here. Anything else, such as "mailto:x", has an opaque path.
          if (url_.scheme == "file") {
            state = State::kFile;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // No ':' ended the scheme, as in "a/b" or "a b:", so parsing starts over from the
          // beginning without a scheme; -1 becomes 0 after the loop's increment.
          p_ = static_cast<size_t>(-1);
        }
        break;

      case State::kNoScheme:
        // A base with an opaque path only accepts a fragment-only input: "#x" against "mailto:a"
        // keeps the base's path and query and starts a new fragment, and the '#' is consumed here.
        if (!base_ || (base_->opaque_path && c != '#')) return make_error(kNoBase);
        if (base_->opaque_path) {
          set_scheme(base_->scheme);
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment = "";
          state = State::kFragment;
        } else {
          state = base_->scheme != "file" ? State::kRelative : State::kFile;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        set_scheme(base_->scheme);
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          take_base_authority();
          url_.path = base_->path;
          url_.query = base_->query;
          if (!enter_query_or_fragment(c, state) && c != -1) {
            url_.query.reset();
            shorten_path();
            state = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          // A single "/x" keeps the base's authority but starts the path afresh, because url_.path
          // was never copied from the base.
          take_base_authority();
          state = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password : url_.username,
                           static_cast<unsigned char>(b), kUserinfoSet);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return make_error(kEmptyHost);
          // Rewinds to one before the text after the last '@' (or before the authority), so the
          // host state rereads it: at the '/' of "u@host/", buffer is "host" and p_ lands on '@'.
          p_ -= buffer.size() + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return make_error(kEmptyHost);
          if (auto r = finish_host(buffer); !r.ok()) return r.error_passed();
          buffer.clear();
          state = State::kPort;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return make_error(kEmptyHost);
          if (auto r = finish_host(buffer); !r.ok()) return r.error_passed();
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (c != -1 && is_ascii_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              if (port > 65535) return make_error(kInvalidPort);
            }
            if (static_cast<int>(port) == default_port(url_.scheme)) {
              url_.port.reset();
            } else {
              url_.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p_;
        } else {
          return make_error(kInvalidPort);
        }
        break;

      case State::kFile:
        set_scheme("file");
        url_.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!enter_query_or_fragment(c, state) && c != -1) {
            url_.query.reset();
            if (!starts_with_drive_letter(in_.substr(p_))) {
              shorten_path();
            } else {
              url_.path.clear();
            }
            state = State::kPath;
            --p_;
          }
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            const std::string& bp = base_->path;
            if (!starts_with_drive_letter(in_.substr(p_)) && bp.size() >= 3 &&
                is_ascii_alpha(bp[1]) && bp[2] == ':' && (bp.size() == 3 || bp[3] == '/')) {
              url_.path = bp.substr(0, 3);
            }
          }
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_drive_letter(buffer)) {
            // Kept in the buffer: the path state makes it the first segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host = "";
            state = State::kPathStart;
          } else {
            if (auto r = finish_host(buffer); !r.ok()) return r.error_passed();
            if (url_.host == "localhost") url_.host = "";
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (!enter_query_or_fragment(c, state) && c != -1) {
          state = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath:
        if (c == -1 || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          // ".." removes the previous segment and "." adds nothing. When either one ends the path,
          // a '/' is still appended, so "/a/b/.." and "/a/." both give "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path.push_back('/');
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path.push_back('/');
          } else {
            // A first segment of a file URL written as "C|" is stored as "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path.push_back('/');
            url_.path += buffer;
          }
          buffer.clear();
          enter_query_or_fragment(c, state);
        } else {
          // '%' is not in the path set, so a written "%2e" reaches the dot checks above unchanged.
          append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;

      case State::kOpaquePath:
        if (enter_query_or_fragment(c, state)) break;
        if (c == ' ' && (at(p_ + 1) == '?' || at(p_ + 1) == '#')) {
          // Kept visible so that the serialised URL still ends its path where it did.
          url_.path += "%20";
        } else if (c != -1) {
          append_encoded(url_.path, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c != -1) {
          append_encoded(*url_.query, static_cast<unsigned char>(c),
                         special() ? kSpecialQuerySet : kQuerySet);
        }
        break;

      case State::kFragment:
        if (c != -1) append_encoded(*url_.fragment, static_cast<unsigned char>(c), kFragmentSet);
        break;
    }
    // The loop stops only after a state has read the end without stepping back. The wrapped value
    // is excluded because at() gives -1 there too, as when an empty input steps back from position
    // 0.
    if (c == -1 && p_ != static_cast<size_t>(-1) && p_ >= in_.size()) break;
  }
  return std::move(url_);
}

// Writes "//" and the authority only when a host exists, even an empty one. Userinfo is written
// only when the username or password is not empty, and the port only when one is stored.
void serialise(Url& url) {
  std::string& out = url.href;
  out.clear();
  out.reserve(url.scheme.size() + url.path.size() + 16 + (url.host ? url.host->size() : 0));
  out += url.scheme;
  out.push_back(':');
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) {
        out.push_back(':');
        out += url.password;
      }
      out.push_back('@');
    }
    out += *url.host;
    if (url.port) {
      out.push_back(':');
      out += std::to_string(*url.port);
    }
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
    // Without it the empty first segment would read as the start of an authority.
    out += "/.";
  }
  out += url.path;
  if (url.query) {
    out.push_back('?');
    out += *url.query;
  }
  if (url.fragment) {
    out.push_back('#');
    out += *url.fragment;
  }
}

}  // namespace

uint16_t Url::port_or_default() const {
  if (port) return *port;
  int d = default_port(scheme);
  return d > 0 ? static_cast<uint16_t>(d) : 0;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // The length check runs before trimming, so it counts the raw input.
  if (input.size() > 0xFFFFFFFFull) return make_error(kTooLong);

  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string cleaned;
  std::string_view text = input;
  // Tab, CR and LF are removed everywhere, not only at the ends. A copy is made only when one of
  // them is present, and text then views cleaned, which lives until the parse is done.
  if (text.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    text = cleaned;
  }

  auto url = Parser(text, base).run();
  if (url.ok()) serialise(*url);
  return url;
}

}  // namespace talvora::net
