#pragma once
// An HTTP/1.1 client over libcurl, one per process, safe to use from many threads at once.
// Connections are kept open and re-used by later requests, so a steady stream of requests to
// one server uses one connection. Redirects are followed here, not by curl, because which headers
// may follow a redirect to another host is our rule (lib/redirectrules.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

struct clientOptions {
  bool insecure = false;                       // no certificate, validity or host name checks
  std::chrono::milliseconds timeLimit{20000};  // per request, every redirect hop included
  std::string caFile;                          // trusted roots; empty: the system's
};

struct outgoing {
  std::string method;  // "GET", "POST", "PUT", ...
  std::string url;
  // Sent exactly as given, also when a value is empty; never "Expect".
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // none: no body and no Content-Length
  // On a connection of its own, never one kept open: a request that changes something must not
  // be sent twice, and libcurl sends it again when a re-used connection closes before any answer.
  bool freshConnection = false;
};

struct incoming {
  long status = 0;
  std::string body;  // decompressed
};

class client {
 public:
  explicit client(clientOptions options);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends the request and follows redirects. An error names the method and the URL (any
  // password in it shown as "***") and says what failed.
  std::expected<incoming, std::string> send(const outgoing& request);

  // Every request still under way at `when`, or sent after it, is ended then with the error
  // "stopped: the service is stopping": a stop must not wait a whole time limit for a peer
  // that does not answer.
  void abortFrom(std::chrono::steady_clock::time_point when);

 private:
  struct shared;
  std::once_flag started_;
  std::unique_ptr<shared> shared_;
  clientOptions options_;
  std::atomic<std::chrono::steady_clock::rep> abortAt_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

// The URL with the password of its user information replaced by "***".
std::string redacted(std::string_view url);

}  // namespace tarnwick::http
