#include "tests/example_data/local_http_server.h"

// clang-format off
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
// clang-format on
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace brimvale::testing {
namespace {

// Length of one poll slice. Wait limits are counted in these steps, so each waiting loop sees
// stopping_ within about this time.
constexpr int kPollMs = 50;

// The few socket calls that differ between Winsock and POSIX; sockets are kept as int, as
// OpenSSL takes them.
#ifdef _WIN32
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;
int poll_sockets(pollfd* entries, unsigned long count, int timeout_ms) {
  return WSAPoll(entries, count, timeout_ms);
}
void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int open_socket() {
  // WSAStartup runs once per process, on the first socket opened. If it failed, every later call
  // returns -1 without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Winsock handles are narrowed to int to match the POSIX path and SSL_set_fd, and INVALID_SOCKET
  // becomes -1 so callers test for < 0 on both platforms.
  return fd == INVALID_SOCKET ? -1 : static_cast<int>(fd);
}
int accept_client(int listen_fd) {
  const SOCKET fd = ::accept(static_cast<SOCKET>(listen_fd), nullptr, nullptr);
  return fd == INVALID_SOCKET ? -1 : static_cast<int>(fd);
}
#else
// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
// Winsock has no such flag, so zero is used there.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
int poll_sockets(pollfd* entries, nfds_t count, int timeout_ms) { return ::poll(entries, count, timeout_ms); }
void close_socket(int fd) { ::close(fd); }
int open_socket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
int accept_client(int listen_fd) { return ::accept(listen_fd, nullptr, nullptr); }
#endif

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Waits until the socket is readable; false when the server stops or `limit_ms` passes.
bool wait_readable(int fd, const std::atomic<bool>& stopping, int limit_ms) {
  // waited counts slices, not measured time: a limit of 5000 allows at most 100 polls of 50 ms.
  for (int waited = 0; waited < limit_ms && !stopping.load(); waited += kPollMs) {
    pollfd entry{};
    entry.fd = fd;
    entry.events = POLLIN;
    const int ready = poll_sockets(&entry, 1, kPollMs);
    if (ready > 0) return true;
    // A poll error is reported the same way as a timeout.
    if (ready < 0) return false;
  }
  return false;
}

// send/receive over a socket, plain or through TLS; subclasses supply the two primitives.
class SocketConnection : public HttpConnection {
 public:
  SocketConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Loops because write_some may take fewer bytes than asked. A result of zero or less (peer
  // closed, or an error) ends with false and no retry.
  bool send(std::string_view bytes) override {
    while (!bytes.empty()) {
      const long sent = write_some(bytes.data(), bytes.size());
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  void wait_for_client_to_leave() override {
    char byte;
    while (!stopping_.load()) {
      // Polls in one-second windows. Only a read that returns zero or less counts as the client
      // leaving; any bytes the client sends meanwhile are read and dropped one at a time.
      if (wait_readable(fd_, stopping_, 1000) && read_some(&byte, 1) <= 0) return;
    }
  }
  // Reads whatever the client sent; empty on end or failure.
  std::string receive() {
    // TLS may already hold decrypted bytes that the socket no longer shows as readable, so pending
    // input skips the wait. Otherwise a silent client has 5 seconds before an empty result.
    if (!has_buffered_input() && !wait_readable(fd_, stopping_, 5000)) return {};
    char block[4096];
    // One read takes at most 4096 bytes; read_request calls again until the blank line shows up.
    const long got = read_some(block, sizeof block);
    return got > 0 ? std::string(block, static_cast<size_t>(got)) : std::string();
  }

 protected:
  virtual long write_some(const char* data, size_t size) = 0;
  virtual long read_some(char* data, size_t size) = 0;
  // Plain sockets hold nothing above the kernel's own buffer.
  virtual bool has_buffered_input() const { return false; }
  int fd_;
  const std::atomic<bool>& stopping_;
};

class PlainConnection : public SocketConnection {
 public:
  using SocketConnection::SocketConnection;

 protected:
  long write_some(const char* data, size_t size) override {
    return ::send(fd_, data, static_cast<int>(size), kNoSignal);
  }
  long read_some(char* data, size_t size) override { return ::recv(fd_, data, static_cast<int>(size), 0); }
};

class TlsConnection : public SocketConnection {
 public:
  TlsConnection(SSL* ssl, int fd, const std::atomic<bool>& stopping)
      : SocketConnection(fd, stopping), ssl_(ssl) {}

 protected:
  long write_some(const char* data, size_t size) override {
    return SSL_write(ssl_, data, static_cast<int>(size));
  }
  long read_some(char* data, size_t size) override { return SSL_read(ssl_, data, static_cast<int>(size)); }
  // SSL_pending counts bytes already decrypted from a received record.
  bool has_buffered_input() const override { return SSL_pending(ssl_) > 0; }

 private:
  SSL* ssl_;
};

// A template, so it can call receive, which only SocketConnection has, on either subclass.
template <typename Connection>
std::optional<SeenRequest> read_request(Connection& connection) {
  std::string head;
  // Bytes after the blank line, such as a body, may arrive with the head; the resize below drops
  // them.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string more = connection.receive();
    if (more.empty()) return std::nullopt;
    head += more;
  }
  // Cut at the blank line, so the last header line has no CRLF after it.
  head.resize(head.find("\r\n\r\n"));
  SeenRequest request;
  size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // Example: "GET /a?b=1 HTTP/1.1" gives method "GET" and target "/a?b=1".
  const size_t first = request_line.find(' ');
  const size_t second = request_line.find(' ', first + 1);
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  // Each pass starts two bytes after the previous CRLF. The last line runs to the end of head,
  // because the terminator was cut off.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    // Repeated headers are all kept in order; header() returns the first match.
    request.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
  }
  return request;
}

// The deleters let unique_ptr free OpenSSL objects on every exit, including throws from
// add_extension.
struct X509Deleter {
  void operator()(X509* value) const { X509_free(value); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* value) const { EVP_PKEY_free(value); }
};
struct BioDeleter {
  void operator()(BIO* value) const { BIO_free(value); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  // The length comes from BIO_get_mem_data, since the memory BIO's data is not NUL-terminated.
  return std::string(data, static_cast<size_t>(length));
}

void add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject here, so values such as the "hash" key identifier
  // come from its own public key. That key must therefore be set before this call.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
    throw std::runtime_error("certificate extension");
  }
  X509_EXTENSION_free(extension);
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return {};
}

TestCertificate make_test_certificate() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Deleter> certificate(X509_new());
  if (!key || !certificate) throw std::runtime_error("test certificate");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(certificate.get(), name);
  // CA:TRUE and keyCertSign let a client that takes this certificate as its trust anchor accept it
  // as the issuer of itself.
  add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  // The address also as a DNS name: Schannel's client (libcurl on Windows) matches a host
  // only against the DNS names of a certificate, also when the host is an address.
  add_extension(certificate.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:127.0.0.1");
  add_extension(certificate.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate signature");
  }
  std::unique_ptr<BIO, BioDeleter> certificate_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certificate_bio.get(), certificate.get());
  // The key is written without a cipher, so the PEM is unencrypted.
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return TestCertificate{bio_text(certificate_bio.get()), bio_text(key_bio.get())};
}

LocalHttpServer::LocalHttpServer(HttpHandler handler, std::optional<TestCertificate> tls)
    : handler_(std::move(handler)) {
  // OpenSSL's socket writes raise SIGPIPE when a client hangs up mid-handshake (as one that
  // refuses the certificate does); a test process must survive that.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  if (tls) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<BIO, BioDeleter> certificate_bio(
        BIO_new_mem_buf(tls->certificate_pem.data(), static_cast<int>(tls->certificate_pem.size())));
    std::unique_ptr<BIO, BioDeleter> key_bio(
        BIO_new_mem_buf(tls->private_key_pem.data(), static_cast<int>(tls->private_key_pem.size())));
    std::unique_ptr<X509, X509Deleter> certificate(
        PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (context == nullptr || !certificate || !key ||
        SSL_CTX_use_certificate(context, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
      if (context != nullptr) SSL_CTX_free(context);
      throw std::runtime_error("TLS set-up of the test server failed");
    }
    tls_context_ = context;
  }
  listen_fd_ = open_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname reads it back below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // A failing constructor gets no destructor call, so this branch releases the socket and the TLS
  // context itself.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listen_fd_ >= 0) close_socket(listen_fd_);
    if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
    throw std::runtime_error("the test server could not listen on 127.0.0.1");
  }
  // The port comes back in network byte order.
  port_ = ntohs(address.sin_port);
  // The thread starts last, after every field that serve reads has been set.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  // Set before join. join still waits for the current handler to return.
  stopping_ = true;
  thread_.join();
  // The listening socket is closed only after the thread has ended, so serve never polls a closed
  // descriptor.
  close_socket(listen_fd_);
  if (tls_context_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string LocalHttpServer::url(std::string_view path) const {
  return std::string(tls_context_ != nullptr ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> LocalHttpServer::requests() const {
  // serve appends from its own thread, so the copy is taken under the lock.
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalHttpServer::serve() {
  while (!stopping_.load()) {
    // The short wait lets the loop recheck stopping_ every 50 ms.
    if (!wait_readable(listen_fd_, stopping_, kPollMs)) continue;
    const int client = accept_client(listen_fd_);
    if (client < 0) continue;
    // Clients are served one at a time; later ones wait in the listen backlog of 16.
    serve_one(client);
    ::shutdown(client, kShutBoth);
    close_socket(client);
  }
}

void LocalHttpServer::serve_one(int client_fd) {
  // A generic lambda, built once for PlainConnection and once for TlsConnection.
  auto handle = [&](auto& connection) {
    const auto request = read_request(connection);
    if (!request) return;
    {
      std::lock_guard lock(mutex_);
      // The request is recorded before the handler runs, so a test sees it even when the handler
      // never answers.
      requests_.push_back(*request);
    }
    handler_(*request, connection);
  };
  if (tls_context_ == nullptr) {
    PlainConnection connection(client_fd, stopping_);
    handle(connection);
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tls_context_));
  SSL_set_fd(ssl, client_fd);
  // When the handshake fails, for example because the client rejects the certificate, nothing is
  // read or recorded.
  if (SSL_accept(ssl) == 1) {
    TlsConnection connection(ssl, client_fd, stopping_);
    handle(connection);
    SSL_shutdown(ssl);
  }
  // Clears this thread's OpenSSL error queue, so one client's failures do not show up in later
  // calls.
  ERR_clear_error();
  SSL_free(ssl);
}

// Example: (200, "OK", "hi") yields "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection:
// close\r\n\r\nhi". Extra header lines are given without their CRLF.
std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::string>& extra_headers) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n";
  for (const auto& line : extra_headers) response += line + "\r\n";
  response += "\r\n";
  response += body;
  return response;
}

}  // namespace brimvale::testing
