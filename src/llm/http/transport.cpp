#include "llm/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <limits>
#include <optional>

#include "llm/http/error_reply.h"
#include "llm/http/url_policy.h"
#include "llm/wait_interrupt.h"
#include "sql/json/json_reader.h"
#include "sql/json/json_render.h"

namespace roz::llm {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t to_millis(std::uint64_t secs) {
  return secs > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : secs * 1000;
}

long curl_millis(std::uint64_t millis) {
  return static_cast<long>(std::min<std::uint64_t>(millis, static_cast<std::uint64_t>(LONG_MAX)));
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct CurlHandle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

// What one exchange has seen so far; the phase limits are enforced from the
// progress callback, which libcurl calls at least about once a second.
struct Exchange {
  // Sending is the request head: until the first byte of the body is
  // taken, or the whole request when it is all head. The body then goes
  // out under the call's overall deadline alone.
  enum class Phase { Connecting, Sending, SendingBody, WaitingHead, ReadingBody };

  const TransportTimeouts* timeouts = nullptr;
  std::optional<Clock::time_point> deadline;  // the waiting thread's, if any
  CURL* easy = nullptr;
  Phase phase = Phase::Connecting;
  Clock::time_point phase_start = Clock::now();
  std::string timed_out;  // set when a phase limit, or the waiting thread's interruption, stopped the exchange

  long status = 0;
  bool head_done = false;
  std::optional<std::string> retry_after;
  std::optional<std::string> content_type;
  std::string body;
  bool over_limit = false;

  void enter(Phase p) {
    phase = p;
    phase_start = Clock::now();
  }

  bool expired(std::uint64_t limit_secs) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - phase_start).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)) >= to_millis(limit_secs);
  }
};

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 100 Continue, the final one): its own
    // headers only.
    ex->status = 0;
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
      ex->status = code;
    }
    ex->retry_after.reset();
    ex->content_type.reset();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (ex->status >= 200) {
      ex->head_done = true;
      ex->enter(Exchange::Phase::ReadingBody);
    }
    return line.size();
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    if (iequals(name, "retry-after") && !ex->retry_after) ex->retry_after.emplace(value);
    if (iequals(name, "content-type") && !ex->content_type) ex->content_type.emplace(trim_line(value));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (ex->body.size() + n > kMaxResponseBody) {
    ex->over_limit = true;
    return 0;  // stops the transfer
  }
  ex->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (wait_interrupted()) {
    ex->timed_out = "the request was interrupted";
    return 1;
  }
  if (ex->deadline && Clock::now() >= *ex->deadline) {
    ex->timed_out = std::string(kWaitDeadlineText);
    return 1;
  }
  const TransportTimeouts& t = *ex->timeouts;
  if (ex->phase == Exchange::Phase::Connecting) {
    curl_off_t ready = 0;
    if (curl_easy_getinfo(ex->easy, CURLINFO_PRETRANSFER_TIME_T, &ready) == CURLE_OK && ready > 0) {
      ex->enter(Exchange::Phase::Sending);
    }
  }
  if (ex->phase == Exchange::Phase::Sending || ex->phase == Exchange::Phase::SendingBody) {
    if (ultotal > 0 && ulnow >= ultotal) {
      ex->enter(Exchange::Phase::WaitingHead);
    } else if (ulnow > 0) {
      if (ex->phase == Exchange::Phase::Sending) ex->enter(Exchange::Phase::SendingBody);
    } else if (ex->expired(t.send_head)) {
      ex->timed_out = "timed out sending the request head after " + std::to_string(t.send_head) + " s";
      return 1;
    }
  }
  if (ex->phase == Exchange::Phase::WaitingHead && ex->expired(t.wait_head)) {
    ex->timed_out = "timed out waiting for the response head after " + std::to_string(t.wait_head) + " s";
    return 1;
  }
  if (ex->phase == Exchange::Phase::ReadingBody && ex->expired(t.read_body)) {
    ex->timed_out = "timed out reading the response body after " + std::to_string(t.read_body) + " s";
    return 1;
  }
  return 0;
}

std::string curl_description(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

LlmClientError malformed_body(std::string_view detail, std::string_view key) {
  return LlmClientError::backend(error_text("malformed response body: " + std::string(detail), key));
}

std::string over_limit_text() {
  return "response body exceeds " + std::to_string(kMaxResponseBody) + " bytes";
}

}  // namespace

TransportTimeouts transport_timeouts(std::uint64_t t) {
  return {saturating_add(t, 60), 15, std::max<std::uint64_t>(t / 2, 30), t, t};
}

Transport::Transport() : Transport(transport_timeouts(kDefaultRequestTimeoutSecs)) {}

Transport::Transport(TransportTimeouts timeouts)
    : timeouts_(std::make_shared<const TransportTimeouts>(timeouts)) {}

Transport configure_transport(std::uint64_t timeout_secs) { return Transport(transport_timeouts(timeout_secs)); }

Transport configure_transport(const TransportTimeouts& timeouts) { return Transport(timeouts); }

std::expected<sql::json::JsonValue, LlmClientError> post_json(const Transport& transport, std::string_view url,
                                                              const std::vector<HttpHeader>& headers,
                                                              const sql::json::JsonValue& body, std::string_view key) {
  const auto transport_error = [key](std::string_view text) {
    return std::unexpected(LlmClientError::transport(error_text(text, key)));
  };
  if (!curl_ready()) return transport_error("the HTTP client could not be initialised");

  {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return transport_error("out of memory");
    const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0);
    curl_url_cleanup(parsed);
    if (rc != CURLUE_OK) {
      return transport_error("invalid URL: " + std::string(curl_url_strerror(rc)));
    }
  }

  // Everything libcurl points into is declared before the handle, so that
  // it outlives the handle's cleanup.
  const std::string url_text(url);
  // The route is decided here, not by the client's own reading of the
  // environment, so that it is the one the key guard judged.
  const std::string proxy = proxy_for_url(url).value_or("");
  const std::string payload = sql::json::to_json_text(body);
  const TransportTimeouts& t = transport.timeouts();
  char error_buffer[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.timeouts = &t;
  CurlHandle h;
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) {
      return transport_error("invalid HTTP header name");
    }
    if (!valid_header_value(value)) {
      return transport_error("invalid HTTP header value for " + name);
    }
    if (iequals(name, "content-type")) has_content_type = true;
    // "name;" is how libcurl sends a header with an empty value ("name:"
    // would remove it).
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(h.headers, line.c_str());
    if (next == nullptr) return transport_error("out of memory");
    h.headers = next;
  }
  if (!has_content_type) {
    curl_slist* next = curl_slist_append(h.headers, "content-type: application/json; charset=utf-8");
    if (next == nullptr) return transport_error("out of memory");
    h.headers = next;
  }

  // The waiting thread's deadline bounds the whole exchange; past it,
  // nothing is sent.
  std::uint64_t overall_ms = to_millis(t.overall);
  std::uint64_t connect_ms = to_millis(t.connect);
  ex.deadline = wait_deadline();
  bool cut_at_deadline = false;
  if (ex.deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*ex.deadline - Clock::now()).count();
    if (left <= 0) return transport_error(kWaitDeadlineText);
    const auto left_ms = static_cast<std::uint64_t>(left);
    cut_at_deadline = left_ms < overall_ms;
    overall_ms = std::min(overall_ms, left_ms);
    connect_ms = std::min(connect_ms, left_ms);
  }

  h.easy = curl_easy_init();
  if (h.easy == nullptr) return transport_error("the HTTP client could not be started");

  ex.easy = h.easy;

  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // "" is no proxy at all; an empty exclusion list keeps the client from
  // applying no_proxy a second time.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // A proxy's answer to CONNECT is not the service's answer: kept from the
  // header callback, a refused tunnel or a TLS failure behind a granted one
  // stays a transport failure instead of reading as the service's status.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, curl_millis(overall_ms));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(curl_millis(connect_ms), 1L));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(e);
  const bool success_status = ex.status >= 200 && ex.status <= 299;
  std::optional<std::uint64_t> retry_after;
  if (ex.retry_after) retry_after = parse_retry_after(*ex.retry_after);
  if (rc != CURLE_OK) {
    if (!ex.timed_out.empty()) return transport_error(ex.timed_out);
    if (cut_at_deadline && (rc == CURLE_OPERATION_TIMEDOUT || Clock::now() >= *ex.deadline)) {
      return transport_error(kWaitDeadlineText);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && ex.phase == Exchange::Phase::SendingBody) {
      return transport_error("timed out sending the request body at the call's deadline of " +
                             std::to_string(t.overall) + " s");
    }
    // libcurl refuses a longer header line as if memory had run out, and
    // says nothing else about it.
    if (rc == CURLE_OUT_OF_MEMORY && !ex.head_done) {
      return transport_error("a line of the response head is over the limit of " +
                             std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
    }
    // The body could not be read in full: the answer is there but unusable.
    // The overall deadline stays a transport failure.
    if (ex.head_done && rc != CURLE_OPERATION_TIMEDOUT) {
      if (success_status) {
        return std::unexpected(
            malformed_body(ex.over_limit ? over_limit_text() : curl_description(rc, error_buffer), key));
      }
      return std::unexpected(
          LlmClientError::http(static_cast<std::uint16_t>(ex.status), error_body_text({}, {}, false), retry_after));
    }
    return transport_error(curl_description(rc, error_buffer));
  }
  if (!success_status) {
    return std::unexpected(LlmClientError::http(static_cast<std::uint16_t>(ex.status),
                                                error_body_text(ex.body, ex.content_type.value_or(""), true, key),
                                                retry_after));
  }
  auto parsed = sql::json::parse_json_text(ex.body);
  if (!parsed) {
    const sql::json::JsonError& error = parsed.error();
    return std::unexpected(malformed_body(
        "json: " + (error.code() == sql::json::JsonError::Code::Syntax ? error.syntax_error().message() : error.message()),
        key));
  }
  return *std::move(parsed);
}

}  // namespace roz::llm
