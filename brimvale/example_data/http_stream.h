#pragma once
// A pull-style HTTP(S) GET on top of libcurl: the caller reads the body in pieces of the size
// it chooses, so it can test a cancel flag and a size limit between pieces and never holds
// more than one piece in memory.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::detail {

// A failure of the transfer itself (name resolution, connection, TLS, time-out, an HTTP error
// status); what() is the transport's own text, e.g. "HTTP Error 404: Not Found".
class HttpTransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_sec = 60;             // connecting, and at most this long without data
  // Tested about once a second while waiting for data: once set, the transfer ends with
  // ExampleDataCancelled instead of waiting out a stalled connection.
  const std::atomic<bool>* cancel_event = nullptr;
};

// Settings that only tests change: a shorter time-out, and a CA file that replaces the
// system's trust store so a loopback HTTPS server with a test certificate can be verified.
// Certificate and host-name verification stay on either way.
struct HttpTestOverrides {
  std::optional<long> timeout_sec;
  std::filesystem::path ca_file;
};
void set_http_test_overrides(const HttpTestOverrides& overrides);

class HttpResponseStream {
 public:
  // Sends the request (following redirects) and waits until the headers of the final
  // response are in. A non-2xx final status throws HttpTransferError.
  explicit HttpResponseStream(const HttpRequest& request);
  ~HttpResponseStream();
  HttpResponseStream(const HttpResponseStream&) = delete;
  HttpResponseStream& operator=(const HttpResponseStream&) = delete;

  long status() const { return status_; }
  // Value of a header of the final response (name without regard to case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The announced Content-Length when it is made only of decimal digits (saturating at the
  // largest 64-bit value); absent otherwise.
  std::optional<std::uint64_t> announced_length() const;
  // Up to `max_bytes` of the body: exactly `max_bytes` unless the body ends first; empty at
  // the end. Throws HttpTransferError when the transfer fails.
  std::string read(std::size_t max_bytes);

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  void pump();
  void release();
  [[noreturn]] void fail_transfer() const;

  const std::atomic<bool>* cancel_event_ = nullptr;
  void* easy_ = nullptr;
  void* multi_ = nullptr;
  void* header_list_ = nullptr;
  char error_text_[256] = {};
  long status_ = 0;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool headers_complete_ = false;  // the final response's header block has ended
  bool done_ = false;
  int result_ = 0;
  std::string buffer_;
  std::size_t buffer_start_ = 0;
};

}  // namespace brimvale::detail
