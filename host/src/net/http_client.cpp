/*
 * Runs each request as a chain of curl easy handles, one per hop, on the shared curl loop thread.
 * send builds a Transfer::State and posts start. start_hop configures a handle and adds it to the
 * loop. The header callback parses each head block and either reports the final head or records
 * the next address. finish_hop then either follows that address with a fresh hop or reports the
 * outcome. State is touched only on the loop thread, which resume and cancel reach by posting; a
 * failure of this code's own is kept in own_failure and wins over curl's text.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <utility>

#include "net/curl_loop.h"
#include "net/tls_trust.h"
#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/percent.h"

namespace talvora::net {
namespace {

using detail::CurlLoop;

// Only these statuses are followed; any other non-1xx status, 300 and 304 included, is taken as
// the final response.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL without a host, or with an empty one, is refused here before any easy handle is created.
bool scheme_allowed(const Url& url) {
  return (url.scheme == "http" || url.scheme == "https") && url.host && !url.host->empty();
}

// The address curl is given: no credentials (they travel as a header) and no fragment.
std::string curl_address(const Url& url) {
  std::string out = url.scheme + "://" + *url.host;
  if (url.port) out += ":" + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += "?" + *url.query;
  return out;
}

// Ports are compared through port_or_default, so an omitted port and an explicit one that maps to
// the same value count as one origin.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default();
}

// The front loses only spaces and tabs, the back also CR and LF, so a raw header line "  a: b\r\n"
// becomes "a: b".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Everything but the constructor and resume() runs on the loop thread.
struct Transfer::State : std::enable_shared_from_this<Transfer::State> {
  CurlLoop* loop = nullptr;
  // Counts the addresses requested, the first included; on_header_line compares it with requested.
  int max_chain = 3;
  long connect_timeout_ms = 3000;
  // Zero disables the stall check: start_hop arms it only when this is positive.
  std::chrono::milliseconds stall_timeout{0};
  std::chrono::steady_clock::time_point last_progress;
  curl_off_t sent = 0, received = 0;  // as the progress callback last saw them
  // True while a delayed check_stall is scheduled, so later hops do not stack further timers.
  bool stall_check_due = false;
  std::function<Result<void>(const Url&)> redirect_check;
  Method method = Method::get();
  Url url;
  std::optional<std::string> body;
  HeaderMap headers;
  std::string credentials;  // "Basic ..." from the first URL, until the origin changes
  std::shared_ptr<ResponseHandler> handler;

  // kHead until on_head has been called, kBody while the body flows, kDone once the handler's last
  // call is made. fail and abort_with choose the sequence they report from it.
  enum class Phase { kHead, kBody, kDone } phase = Phase::kHead;
  // Hops started so far, the first included; start_hop increments it.
  int requested = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string address;
  // curl writes its detailed message here. It is cleared at each hop and preferred over
  // curl_easy_strerror in finish_hop.
  char error_buffer[CURL_ERROR_SIZE] = {};
  bool paused = false;

  // The head block being read.
  bool in_block = false;
  // The status parsed from the current block's status line, or 0 when no digits follow the first
  // space.
  long block_status = 0;
  std::vector<HeaderField> block_fields;
  // Decided at the end of a head: the next address, or a failure of our own.
  std::optional<Url> next;
  long next_status = 0;
  std::string own_failure;

  void start();
  void start_hop();
  void finish_hop(CURLcode rc);
  void fail(std::string text);
  // Runs `f` on the loop thread; an exception fails this request with its text (or, once the
  // handler has had its last call, ends the process).
  template <class F>
  void guard(F&& f);
  void abort_with(std::string text);
  // For curl's callbacks: an exception is kept as the failure and aborts the transfer.
  template <class F>
  size_t caught(F&& f);
  void follow();
  size_t on_header_line(std::string_view line);
  size_t on_body(char* data, size_t size);
  void resume_on_loop();
  void cancel_on_loop();
  void progressed() { last_progress = std::chrono::steady_clock::now(); }
  void check_stall_after(std::chrono::steady_clock::duration delay);
  void check_stall();
};

static std::string internal_error(const std::exception* e) {
  return e ? std::string("internal error: ") + e->what() : std::string("internal error");
}

template <class F>
void Transfer::State::guard(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    abort_with(internal_error(&e));
  } catch (...) {
    abort_with(internal_error(nullptr));
  }
}

// The handle is removed without running its completion, so this is the only cleanup it gets. Once
// the handler has had its last call there is nothing to fail and the process ends. Before a head
// it reports on_send_failed; after one, on_error then on_end.
void Transfer::State::abort_with(std::string text) {
  if (easy) {
    loop->remove(easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }
  if (!handler) detail::loop_fatal(text.c_str());
  if (phase == Phase::kHead) return fail(std::move(text));
  phase = Phase::kDone;
  auto h = std::move(handler);
  h->on_error(std::move(text));
  h->on_end();
}

template <class F>
size_t Transfer::State::caught(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    own_failure = internal_error(&e);
  } catch (...) {
    own_failure = internal_error(nullptr);
  }
  // Clearing next makes finish_hop report own_failure instead of following a redirect recorded
  // earlier in the same head.
  next.reset();
  return 0;  // less than offered: curl ends the transfer, and finish_hop reports own_failure
}

void Transfer::State::start() {
  if (!scheme_allowed(url)) return fail("URL scheme is not allowed");
  // The URL's user and password are percent-decoded and joined with a colon before encoding;
  // example: user "a%40b", password "p" encodes "a@b:p". start_hop then drops any authorization
  // entry of the header map.
  if (!url.username.empty() || !url.password.empty()) {
    credentials = "Basic " + platform::base64_encode(platform::percent_decode(url.username) + ":" +
                                                     platform::percent_decode(url.password));
  }
  start_hop();
}

// Only reports; callers that hold a handle release it first. The handler is moved out, so it is
// released after this call.
void Transfer::State::fail(std::string text) {
  phase = Phase::kDone;
  auto h = std::move(handler);
  h->on_send_failed(std::move(text));
}

void Transfer::State::start_hop() {
  // Resets every per-hop field, so a redirect hop starts with no block, decision or error text
  // left from the one before.
  ++requested;
  in_block = false;
  block_fields.clear();
  next.reset();
  own_failure.clear();
  error_buffer[0] = '\0';
  easy = curl_easy_init();
  if (!easy) return fail("out of memory");

  address = curl_address(url);
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop in follow, where the method, body, headers and credentials
  // are adjusted and redirect_check is asked.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps a proxy's CONNECT response out of the header callback, where it would be read as a
  // response block.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Either alone still lets transfers share a connection.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // Names are looked up afresh for every request: the multi handle would otherwise keep them
  // for 60 seconds for all transfers.
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // CAPATH is cleared so that only the given file's certificates are used.
  if (const char* ca = ca_file_override()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  // The unary + turns the captureless lambda into a plain function pointer for curl's variadic
  // setopt; the state comes back as the user pointer.
  curl_easy_setopt(
      easy, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* self) -> size_t {
        auto* state = static_cast<State*>(self);
        return state->caught([&] { return state->on_header_line({data, size * n}); });
      });
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* self) -> size_t {
        auto* state = static_cast<State*>(self);
        return state->caught([&] { return state->on_body(data, size * n); });
      });
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (stall_timeout.count() > 0) {
    // Only the progress callback sees a request body go out.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(
        easy, CURLOPT_XFERINFOFUNCTION,
        +[](void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) -> int {
          auto* state = static_cast<State*>(self);
          // curl also calls this periodically without new data, so only a change of either counter
          // counts as progress.
          if (dlnow != state->received || ulnow != state->sent) state->progressed();
          state->received = dlnow;
          state->sent = ulnow;
          return 0;
        });
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // A new handle counts from zero, so the last seen values are reset with it.
    sent = received = 0;
    progressed();
    if (!stall_check_due) check_stall_after(stall_timeout);
  }

  // HEAD sets NOBODY, and GET without a body keeps curl's default. POSTFIELDS alone makes a POST,
  // and any other method gets CUSTOMREQUEST with its name. Example: DELETE without body sends
  // CUSTOMREQUEST "DELETE"; GET with a body sends CUSTOMREQUEST "GET" plus POSTFIELDS.
  if (method.kind() == Method::Kind::kHead) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method.kind() != Method::Kind::kGet || body) {
    if (method.kind() != Method::Kind::kPost) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.name().c_str());
    }
    if (body) {
      // CURLOPT_POST alone would read the body from standard input.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (method.kind() == Method::Kind::kPost) {
      // A POST without a body would otherwise go out as a plain GET.
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "POST");
    }
  }

  const auto add = [&](std::string_view name, std::string_view value) {
    // Blanks around a value are no part of it (and HTTP/2 forbids sending them). curl drops
    // "Name:" and "Name:  " (that form removes a header of its own); "Name;" sends it empty.
    value = trim(value);
    std::string line(name);
    if (value.empty()) {
      line += ";";
    } else {
      line += ": ";
      line += value;
    }
    header_list = curl_slist_append(header_list, line.c_str());
  };
  // The map holds the client's default headers. Credentials from the URL take the place of an
  // authorization entry.
  for (const auto& [name, value] : headers) {
    if (name == "authorization" && !credentials.empty()) continue;
    add(name, value);
  }
  if (!credentials.empty()) add("authorization", credentials);
  if (!headers.contains("accept")) add("accept", "*/*");
  // Headers curl would add on its own to a request with a body.
  if (body && !headers.contains("content-type")) {
    // A name followed by a bare colon removes the header curl would add on its own.
    header_list = curl_slist_append(header_list, "Content-Type:");
  }
  // The empty form removes the header curl would add on its own.
  if (!headers.contains("expect")) header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  // The completion holds a shared_ptr, which keeps the State alive while the hop runs, and runs
  // finish_hop under guard.
  auto added = loop->add(easy, [self = shared_from_this()](CURLcode rc) {
    self->guard([&] { self->finish_hop(rc); });
  });
  if (!added) {
    // When curl refuses the handle the loop keeps nothing, so the handle and header list are
    // released here.
    curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(header_list);
    header_list = nullptr;
    fail(std::move(added).take_error());
  }
}

void Transfer::State::check_stall_after(std::chrono::steady_clock::duration delay) {
  stall_check_due = true;
  // Rounding up means the check never runs early, for example 1.2 ms waits 2 ms. The weak pointer
  // lets a finished State go, and the work then does nothing.
  loop->after(std::chrono::ceil<std::chrono::milliseconds>(delay), [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->guard([&] { self->check_stall(); });
  });
}

void Transfer::State::check_stall() {
  stall_check_due = false;
  if (phase == Phase::kDone || !easy) return;
  const auto now = std::chrono::steady_clock::now();
  // Time spent paused does not count as stall.
  if (paused) last_progress = now;
  // Example: with a 5000 ms limit and the last progress 3000 ms ago, the check runs again in 2000
  // ms.
  if (const auto quiet = now - last_progress; quiet < stall_timeout)
    return check_stall_after(stall_timeout - quiet);
  next.reset();
  own_failure = "timed out: nothing was sent or received for " +
                std::to_string(stall_timeout.count()) + " ms";
  // Removing with a code runs the completion, so finish_hop reports own_failure through the usual
  // path.
  loop->remove(easy, CURLE_OPERATION_TIMEDOUT);
}

size_t Transfer::State::on_header_line(std::string_view line) {
  const size_t taken = line.size();
  progressed();
  // Lines after the final head are trailers and are ignored.
  if (phase != Phase::kHead) return taken;  // trailers
  if (line.starts_with("HTTP/")) {
    in_block = true;
    block_fields.clear();
    block_status = 0;
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // Example: "HTTP/1.1 200 OK" gives 200; the digits stop at the next space.
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        block_status = block_status * 10 + (line[i] - '0');
      }
    }
    return taken;
  }
  if (!in_block) return taken;
  const std::string_view content = trim(line);
  if (!content.empty()) {
    // A line that starts with a blank continues the previous field, joined with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !block_fields.empty()) {
      block_fields.back().value += ' ';
      block_fields.back().value += content;
    } else if (const size_t colon = content.find(':'); colon != std::string_view::npos) {
      block_fields.push_back({platform::ascii_lower(trim(content.substr(0, colon))),
                              std::string(trim(content.substr(colon + 1)))});
    }
    return taken;
  }

  // A blank line ends the block.
  in_block = false;
  // An informational block is skipped; the next block follows on the same transfer.
  if (block_status >= 100 && block_status < 200) return taken;
  if (is_redirect_status(block_status)) {
    const HeaderField* location = nullptr;
    for (const auto& f : block_fields) {
      // With several Location fields the last one counts.
      if (f.name == "location") location = &f;
    }
    if (location) {
      auto target = parse_url(location->text(), &url);
      if (target) {
        // Returning less than the line aborts this transfer; finish_hop goes on from here.
        if (requested >= max_chain) {
          own_failure = "too many redirects";
          return 0;
        }
        if (redirect_check) {
          if (auto allowed = redirect_check(*target); !allowed) {
            own_failure = std::move(allowed).take_error();
            return 0;
          }
        }
        if (target->scheme != "http" && target->scheme != "https") {
          own_failure = "URL scheme is not allowed";
          return 0;
        }
        // Returning 0 with next set ends curl's transfer; finish_hop sees next and follows without
        // looking at curl's code.
        next = std::move(target).value();
        next_status = block_status;
        return 0;
      }
      // A Location that does not parse: the redirect is the final response.
    }
  }
  handler->on_head(ResponseHead{block_status, std::move(block_fields)});
  phase = Phase::kBody;
  block_fields.clear();
  return taken;
}

size_t Transfer::State::on_body(char* data, size_t size) {
  progressed();
  // Data arriving before the final head is swallowed.
  if (phase != Phase::kBody) return size;
  // curl keeps a refused piece and delivers it again after curl_easy_pause(CURLPAUSE_CONT).
  if (paused) return CURL_WRITEFUNC_PAUSE;
  // The piece that asks for the pause is taken; the pause only takes effect on the next piece,
  // which curl then keeps.
  if (handler->on_body({data, size}) == BodyAction::kPause) paused = true;
  return size;
}

void Transfer::State::resume_on_loop() {
  if (!paused) return;
  paused = false;
  progressed();
  // The flag is cleared even when the handle is gone, so a later hop does not start paused.
  if (!easy || phase != Phase::kBody) return;
  if (const CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT); rc != CURLE_OK) {
    // In kBody this reports on_error and on_end.
    abort_with(curl_easy_strerror(rc));
  }
}

void Transfer::State::cancel_on_loop() {
  if (phase == Phase::kDone) return;
  next.reset();
  // The completion then reports this text through finish_hop.
  own_failure = "cancelled";
  // Between hops no handle is running, and a hop always starts on this thread at once.
  if (easy) loop->remove(easy, CURLE_ABORTED_BY_CALLBACK);
}

void Transfer::State::follow() {
  Url target = std::move(*next);
  next.reset();
  // POST becomes GET after 301 or 302, and any method but GET or HEAD after 303. 307 and 308 keep
  // the method and body.
  const bool to_get =
      ((next_status == 301 || next_status == 302) && method.kind() == Method::Kind::kPost) ||
      (next_status == 303 && method.kind() != Method::Kind::kGet &&
       method.kind() != Method::Kind::kHead);
  if (to_get) {
    method = Method::get();
    body.reset();
    // The content-* headers described the dropped body.
    std::erase_if(headers, [](const auto& h) { return h.first.starts_with("content-"); });
  }
  if (!same_origin(url, target)) {
    // Credentials and cookies do not cross to another origin, and stay dropped for every later
    // hop.
    headers.erase("authorization");
    headers.erase("cookie");
    credentials.clear();
  }
  url = std::move(target);
  start_hop();
}

void Transfer::State::finish_hop(CURLcode rc) {
  curl_easy_cleanup(easy);
  easy = nullptr;
  curl_slist_free_all(header_list);
  header_list = nullptr;
  if (next) return follow();
  // Order of precedence: own_failure, then error_buffer, then curl's text for rc.
  std::string text = !own_failure.empty()      ? own_failure
                     : error_buffer[0] != '\0' ? std::string(error_buffer)
                                               : std::string(curl_easy_strerror(rc));
  if (phase == Phase::kHead) {
    // Curl counts a connection that closes inside the head as a finished transfer.
    if (rc == CURLE_OK) text = "connection closed before message completed";
    return fail(std::move(text));
  }
  phase = Phase::kDone;
  auto h = std::move(handler);
  // A clean end reports only on_end.
  if (rc != CURLE_OK) h->on_error(std::move(text));
  h->on_end();
}

void Transfer::resume() {
  // The posted copy of state_ keeps the State alive until the work has run.
  state_->loop->post([state = state_] { state->guard([&] { state->resume_on_loop(); }); });
}

void Transfer::cancel() {
  state_->loop->post([state = state_] { state->cancel_on_loop(); });
}

Result<HttpClient> HttpClient::create(ClientSettings settings) {
  auto loop = CurlLoop::instance();
  // The loop is started here so that send can rely on it.
  if (!loop) return make_error("builder error: " + loop.error());
  return HttpClient(std::move(settings));
}

std::shared_ptr<Transfer> HttpClient::send(Request request,
                                           std::shared_ptr<ResponseHandler> handler) const {
  // The client's settings are copied into each request's state, so a transfer does not depend on
  // the client that sent it.
  auto state = std::make_shared<Transfer::State>();
  state->loop = CurlLoop::instance().value();
  state->max_chain = settings_.max_chain;
  state->connect_timeout_ms = static_cast<long>(settings_.connect_timeout.count());
  state->stall_timeout = settings_.stall_timeout;
  state->redirect_check = settings_.redirect_check;
  state->method = std::move(request.method);
  state->url = std::move(request.url);
  state->body = std::move(request.body);
  state->headers = settings_.default_headers;
  state->handler = std::move(handler);
  state->loop->post([state] {
    // Kept alive by the loop's completion callbacks until the last hop has finished.
    state->guard([&] { state->start(); });
  });
  return std::make_shared<Transfer>(state);
}

std::optional<std::thread::id> loop_thread_id() {
  // This starts the loop if it has not started yet.
  auto loop = CurlLoop::instance();
  if (!loop) return std::nullopt;
  return (*loop)->thread_id();
}

}  // namespace talvora::net
