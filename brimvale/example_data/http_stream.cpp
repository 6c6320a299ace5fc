/*
 * Gives a pull-style HTTP GET over libcurl by running an easy handle inside a multi handle. The
 * constructor configures the transfer and pumps it until the final response's headers are in, and
 * throws unless the status is 2xx; read() then pumps until enough body bytes are buffered. The
 * header and body callbacks run inside curl_multi_perform, which pump() calls, and fill the
 * status, reason, header list and body buffer. Test overrides are process-wide and guarded by a
 * mutex, and each stream copies them once when it is built.
 */
#include "brimvale/example_data/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "brimvale/util/errors.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale::detail {
namespace {

// Only HTTP(S) is spoken, and redirects to file://, ftp:// and the like are never followed.
// A transfer that starts on HTTPS stays on HTTPS: a redirect to plain HTTP would bypass the
// certificate check.
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kSecureProtocols = "https";
constexpr long kMaxRedirects = 10;

std::mutex g_overrides_mutex;
// Applies only to streams constructed after set_http_test_overrides stores it.
HttpTestOverrides g_overrides;

// Returns a copy taken under the lock, so a concurrent set cannot tear the fields being read.
HttpTestOverrides current_overrides() {
  std::lock_guard lock(g_overrides_mutex);
  return g_overrides;
}

// curl_global_init must not race with other libcurl setup, so it runs at most once per process.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These are the codes the header callback treats as a redirect that curl follows. Any other 3xx,
// such as 300 or 304, counts as the final response and fails the 2xx check.
bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Strips CR, LF, space and tab from the end, but only space and tab from the start.
std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Any rejected option becomes an HttpTransferError carrying libcurl's description.
template <typename T>
void set_option(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw HttpTransferError(curl_easy_strerror(code));
}

}  // namespace

void set_http_test_overrides(const HttpTestOverrides& overrides) {
  std::lock_guard lock(g_overrides_mutex);
  g_overrides = overrides;
}

// Both handles are stored in members before the try block, so release() in the catch frees
// whichever one was created, even when the other failed.
HttpResponseStream::HttpResponseStream(const HttpRequest& request) : cancel_event_(request.cancel_event) {
  init_curl_once();
  const HttpTestOverrides overrides = current_overrides();
  const long timeout_sec = overrides.timeout_sec.value_or(request.timeout_sec);
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  easy_ = easy;
  multi_ = multi;
  try {
    if (easy == nullptr || multi == nullptr) throw HttpTransferError("The network library could not be started");
    curl_slist* list = nullptr;
    for (const auto& header : request.headers) {
      curl_slist* grown = curl_slist_append(list, header.c_str());
      if (grown == nullptr) throw HttpTransferError("Out of memory");
      list = grown;
      // Updated after every append, so a throw partway through the loop still frees the list built
      // so far.
      header_list_ = list;
    }
    set_option(easy, CURLOPT_ERRORBUFFER, error_text_);
    set_option(easy, CURLOPT_URL, request.url.c_str());
    set_option(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    const bool secure = ascii_lower(request.url.substr(0, 8)) == "https://";
    set_option(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? kSecureProtocols : kAllowedProtocols);
    set_option(easy, CURLOPT_FOLLOWLOCATION, 1L);
    set_option(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    set_option(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set_option(easy, CURLOPT_HTTPHEADER, list);
    set_option(easy, CURLOPT_NOSIGNAL, 1L);
    // The time-out bounds each wait, not the whole transfer: connecting, and any stretch
    // in which (almost) nothing arrives. A large download on a slow line may take longer.
    set_option(easy, CURLOPT_CONNECTTIMEOUT, timeout_sec);
    // Together with the next line, curl aborts when fewer than 1 byte per second arrives for
    // timeout_sec seconds.
    set_option(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set_option(easy, CURLOPT_LOW_SPEED_TIME, timeout_sec);
    set_option(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set_option(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // With a CA file set, CAPATH is cleared elsewhere, so only that file's authorities are
    // trusted.
    if (!overrides.ca_file.empty()) {
      // libcurl takes file names as UTF-8 on Windows too, never the wide form of a path; it
      // copies the text.
      const std::string ca_file = path_to_utf8(overrides.ca_file);
      set_option(easy, CURLOPT_CAINFO, ca_file.c_str());
#ifndef _WIN32
      // Schannel (Windows) has no folder of authorities to leave out, and refuses the option.
      set_option(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
#endif
    }
    // Static callbacks reach this object through the HEADERDATA and WRITEDATA pointer.
    set_option(easy, CURLOPT_HEADERFUNCTION, &HttpResponseStream::on_header);
    set_option(easy, CURLOPT_HEADERDATA, this);
    set_option(easy, CURLOPT_WRITEFUNCTION, &HttpResponseStream::on_body);
    set_option(easy, CURLOPT_WRITEDATA, this);
    const CURLMcode added = curl_multi_add_handle(multi, easy);
    if (added != CURLM_OK) throw HttpTransferError(curl_multi_strerror(added));

    while (!headers_complete_ && !done_) pump();
    // The transfer ended without a final header block. A curl failure is reported with its own
    // text; a clean end gets the generic message.
    if (!headers_complete_) {
      if (result_ != CURLE_OK) fail_transfer();
      throw HttpTransferError("The server sent no response");
    }
    // A transfer that broke off after the headers is reported by read(), so the caller can
    // judge the status and the announced length first.
    if (status_ < 200 || status_ >= 300) {
      // For example, a 404 with reason "Not Found" reads "HTTP Error 404: Not Found".
      throw HttpTransferError("HTTP Error " + std::to_string(status_) + ": " + reason_);
    }
  } catch (...) {
    release();
    throw;
  }
}

HttpResponseStream::~HttpResponseStream() { release(); }

// The easy handle is detached from the multi handle before either is cleaned up.
void HttpResponseStream::release() {
  if (multi_ != nullptr && easy_ != nullptr) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
  }
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (header_list_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
  // Nulling the pointers makes a second call do nothing.
  easy_ = multi_ = header_list_ = nullptr;
}

std::size_t HttpResponseStream::on_header(char* data, std::size_t size, std::size_t count,
                                          void* self_pointer) {
  auto* self = static_cast<HttpResponseStream*>(self_pointer);
  const std::size_t length = size * count;
  const std::string_view line = trim_line(std::string_view(data, length));
  // For "HTTP/1.1 200 OK" the code is "200" and the reason is "OK". "HTTP/2 200" has no reason,
  // and any non-digit in the code leaves status 0.
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or an interim 1xx): forget the last one.
    self->headers_.clear();
    self->headers_complete_ = false;
    self->status_ = 0;
    self->reason_.clear();
    const size_t first_blank = line.find(' ');
    if (first_blank != std::string_view::npos) {
      std::string_view rest = line.substr(first_blank + 1);
      const size_t second_blank = rest.find(' ');
      const std::string_view code = rest.substr(0, second_blank);
      long status = 0;
      for (char c : code) {
        if (c < '0' || c > '9' || status > 999) {
          status = 0;
          break;
        }
        status = status * 10 + (c - '0');
      }
      self->status_ = status;
      if (second_blank != std::string_view::npos) self->reason_ = trim_line(rest.substr(second_blank + 1));
    }
  } else if (line.empty()) {
    // End of one header block. Interim responses and redirects that will be followed are
    // not the final response.
    const bool interim = self->status_ >= 100 && self->status_ < 200;
    // A redirect code without a Location header is treated as final, so it then fails the 2xx
    // check.
    const bool redirect = is_followed_redirect(self->status_) && self->header("Location").has_value();
    if (!interim && !redirect) self->headers_complete_ = true;
  } else {
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Lines without a colon are dropped. Repeated names are all kept, and header() returns the
      // last one.
      self->headers_.emplace_back(std::string(trim_line(line.substr(0, colon))),
                                  std::string(trim_line(line.substr(colon + 1))));
    }
  }
  // Returning the full length tells curl the data was consumed; any other value would abort the
  // transfer.
  return length;
}

std::size_t HttpResponseStream::on_body(char* data, std::size_t size, std::size_t count,
                                        void* self_pointer) {
  auto* self = static_cast<HttpResponseStream*>(self_pointer);
  const std::size_t length = size * count;
  // Only the final response's body is content; a redirect's body is dropped.
  if (self->headers_complete_) self->buffer_.append(data, length);
  return length;
}

std::optional<std::string> HttpResponseStream::header(std::string_view name) const {
  // Matching ignores case, and the last matching header wins.
  const std::string wanted = ascii_lower(name);
  std::optional<std::string> found;
  for (const auto& [key, value] : headers_) {
    if (ascii_lower(key) == wanted) found = value;
  }
  return found;
}

// Returns nullopt for an absent, empty or non-digit value: "123" gives 123, "12a" gives nullopt.
std::optional<std::uint64_t> HttpResponseStream::announced_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Saturates at UINT64_MAX instead of wrapping when the digits overflow.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

void HttpResponseStream::pump() {
  // Cancellation is checked before every step, so read() and the constructor both stop with
  // ExampleDataCancelled.
  if (cancel_event_ != nullptr && cancel_event_->load())
    throw ExampleDataCancelled("The example download was cancelled.");
  auto* multi = static_cast<CURLM*>(multi_);
  int running = 0;
  const CURLMcode performed = curl_multi_perform(multi, &running);
  if (performed != CURLM_OK) throw HttpTransferError(curl_multi_strerror(performed));
  // With nothing running, the finished transfer's result code is collected and the stream is
  // marked done.
  if (running == 0) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) result_ = message->data.result;
    }
    done_ = true;
    return;
  }
  // Waits at most 1000 ms, so an idle transfer rechecks the cancel flag about once a second.
  const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  if (polled != CURLM_OK) throw HttpTransferError(curl_multi_strerror(polled));
}

void HttpResponseStream::fail_transfer() const {
  // curl's own error buffer is preferred because it is usually more specific than the generic text
  // for the code.
  const std::string detail = error_text_[0] != '\0'
                                 ? std::string(error_text_)
                                 : std::string(curl_easy_strerror(static_cast<CURLcode>(result_)));
  throw HttpTransferError(detail);
}

// Returns max_bytes bytes, or fewer only once the transfer has ended. An empty result means the
// body is exhausted.
std::string HttpResponseStream::read(std::size_t max_bytes) {
  while (!done_ && buffer_.size() - buffer_start_ < max_bytes) pump();
  // A failed transfer throws here even if some body bytes are still buffered.
  if (done_ && result_ != CURLE_OK) fail_transfer();
  const std::size_t available = buffer_.size() - buffer_start_;
  const std::size_t taken = std::min(max_bytes, available);
  std::string piece = buffer_.substr(buffer_start_, taken);
  buffer_start_ += taken;
  if (buffer_start_ == buffer_.size()) {
    buffer_.clear();
    buffer_start_ = 0;
  } else if (buffer_start_ > buffer_.size() / 2) {
    buffer_.erase(0, buffer_start_);
    buffer_start_ = 0;
  }
  return piece;
}

}  // namespace brimvale::detail
