#pragma once
// A small HTTP(S) server on 127.0.0.1 for network tests: a thread with a listening socket on
// an ephemeral port that hands each request to a handler, which writes whatever raw bytes the
// test needs (lying lengths, endless bodies, redirects, silence). Nothing leaves the machine.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brimvale::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // Value of a header (name without regard to case), empty when absent.
  std::string header(std::string_view name) const;
};

class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  // Sends raw bytes; false once the client has gone away.
  virtual bool send(std::string_view bytes) = 0;
  // Sends nothing and waits until the client gives up (or the server stops).
  virtual void wait_for_client_to_leave() = 0;
};

using HttpHandler = std::function<void(const SeenRequest&, HttpConnection&)>;

// A certificate and its private key, PEM-encoded.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh self-signed certificate for 127.0.0.1 (valid from an hour ago for a day); it
// doubles as its own certificate authority for the client.
TestCertificate make_test_certificate();

class LocalHttpServer {
 public:
  // Plain HTTP, or HTTPS with the given certificate.
  explicit LocalHttpServer(HttpHandler handler, std::optional<TestCertificate> tls = {});
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // "http://127.0.0.1:{port}{path}" (https for a TLS server).
  std::string url(std::string_view path) const;
  std::vector<SeenRequest> requests() const;

 private:
  void serve();
  void serve_one(int client_fd);

  HttpHandler handler_;
  void* tls_context_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

// A complete response with Content-Length, Connection: close and any extra header lines.
std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& extra_headers = {});

}  // namespace brimvale::testing
