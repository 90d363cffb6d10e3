// libcurl does the wire work; this file decides what each hop of a redirect chain sends.

#include "lib/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <mutex>

namespace tarnwick::http {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using headerFields = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t replyBodyLimit = 16 << 20;
constexpr int requestLimit = 10;  // the first request and the redirects after it, together
constexpr const char* userAgent = "tarnwick/0.1";

// ---- libcurl resources ----

// curl_global_init must run before any other libcurl call, once per process.
struct curlLibrary {
  curlLibrary() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~curlLibrary() { curl_global_cleanup(); }
  curlLibrary(const curlLibrary&) = delete;
  curlLibrary& operator=(const curlLibrary&) = delete;
};

void initializeCurl() {
  static const curlLibrary library;
}

struct easyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct shareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct listCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct urlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct textCleanup {
  void operator()(char* text) const { curl_free(text); }
};
using easyHandle = std::unique_ptr<CURL, easyCleanup>;
using shareHandle = std::unique_ptr<CURLSH, shareCleanup>;
using headerList = std::unique_ptr<curl_slist, listCleanup>;
using urlHandle = std::unique_ptr<CURLU, urlCleanup>;
using curlText = std::unique_ptr<char, textCleanup>;

// One mutex per kind of data curl keeps in the share.
using lockSet = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

void lockData(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  (*static_cast<lockSet*>(locks))[data].lock();
}

void unlockData(CURL*, curl_lock_data data, void* locks) {
  (*static_cast<lockSet*>(locks))[data].unlock();
}

// DNS answers and TLS sessions are shared by every transfer of the client. Connections are not:
// libcurl does not support sharing its connection cache between concurrent threads. Each
// pooled handle keeps its own kept-open connections instead, and the pool hands out the most
// recently returned handle first, so requests made one after another ride one connection.
std::expected<shareHandle, std::string> newShare(lockSet& locks) {
  initializeCurl();
  shareHandle share{curl_share_init()};
  if (!share) return std::unexpected("libcurl: cannot make a share");
  CURLSHcode result = CURLSHE_OK;
  const auto set = [&](CURLSHoption option, auto value) {
    if (result == CURLSHE_OK) result = curl_share_setopt(share.get(), option, value);
  };
  set(CURLSHOPT_LOCKFUNC, &lockData);
  set(CURLSHOPT_UNLOCKFUNC, &unlockData);
  set(CURLSHOPT_USERDATA, static_cast<void*>(&locks));
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (result != CURLSHE_OK) {
    return std::unexpected(fmt::format("libcurl: {}", curl_share_strerror(result)));
  }
  return share;
}

// Collects the first failure of a series of curl_easy_setopt calls.
class optionSetter {
 public:
  explicit optionSetter(CURL* handle) : handle_(handle) {}
  template <typename T>
  optionSetter& set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  CURLcode result() const { return result_; }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const curlText text{raw};
  return std::string(text.get());
}

// ---- text ----

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lowerAscii);
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, lowerAscii, lowerAscii);
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  return byte > 0x20 && byte < 0x7f && separators.find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isTokenChar);
}

// Quoted as Go's %q does, so that a stray control character shows in an error text.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (isControl(c)) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The scheme as Go's URL parser finds it: a letter, then letters, digits, "+", "-" or ".", up
// to the first ":". Anything else before a ":" means there is none.
std::string schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (isLetter(c)) continue;
    const bool laterChar = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (laterChar && i > 0) continue;
    return c == ':' ? lowered(url.substr(0, i)) : std::string();
  }
  return {};
}

// ---- one hop ----

struct credentials {
  std::string user;
  std::string password;
};

struct target {
  std::string shown;  // as given or resolved, user information included
  std::string sent;   // what curl gets: without user information, which goes out as basic auth
  std::optional<credentials> login;
};

std::expected<target, std::string> parseTarget(std::string url) {
  if (const std::string scheme = schemeOf(url); scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("unsupported protocol scheme {}", quoted(scheme)));
  }
  const urlHandle parsed{curl_url()};
  if (!parsed) return std::unexpected("libcurl: out of memory");
  if (const CURLUcode result = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    return std::unexpected(curl_url_strerror(result));
  }
  target out{.shown = std::move(url), .sent = {}, .login = {}};
  auto user = urlPart(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
  auto password = urlPart(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (user || password) {
    out.login = credentials{.user = user.value_or(""), .password = password.value_or("")};
    curl_url_set(parsed.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  out.sent = urlPart(parsed.get(), CURLUPART_URL).value_or(out.shown);
  return out;
}

std::expected<std::string, std::string> resolved(const std::string& base,
                                                 const std::string& location) {
  const urlHandle url{curl_url()};
  if (!url) return std::unexpected("libcurl: out of memory");
  curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  // Any scheme parses here, so that an unsupported one is named by parseTarget.
  if (const CURLUcode result =
          curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return std::unexpected(fmt::format("failed to parse Location header {}: {}", quoted(location),
                                       curl_url_strerror(result)));
  }
  return urlPart(url.get(), CURLUPART_URL).value_or(location);
}

std::optional<std::string> headerFault(const headerFields& headers) {
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) return fmt::format("invalid header field name {}", quoted(name));
    if (std::ranges::any_of(value, isControl)) {
      return fmt::format("invalid header field value for {}", quoted(name));
    }
  }
  return std::nullopt;
}

bool hasHeader(const headerFields& headers, std::string_view name) {
  return std::ranges::any_of(headers,
                             [&](const auto& field) { return sameName(field.first, name); });
}

void dropHeaders(headerFields& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const auto& field) {
    return std::ranges::any_of(names,
                               [&](std::string_view name) { return sameName(field.first, name); });
  });
}

struct hop {
  std::string method;
  target to;
  headerFields headers;
  std::optional<std::string> body;
  std::optional<credentials>
      login;  // the first URL's, for as long as the chain stays with its host
};

std::expected<hop, std::string> firstHop(const outgoing& request) {
  if (!isToken(request.method)) {
    return std::unexpected(fmt::format("invalid method {}", quoted(request.method)));
  }
  if (auto fault = headerFault(request.headers)) return std::unexpected(std::move(*fault));
  auto to = parseTarget(request.url);
  if (!to) return std::unexpected(std::move(to.error()));
  auto login = to->login;
  return hop{.method = request.method,
             .to = std::move(*to),
             .headers = request.headers,
             .body = request.body,
             .login = std::move(login)};
}

bool isBlank(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos;
}

// curl's own defaults are taken out: "Name:" with nothing after removes a header curl would add,
// "Name;" sends one with an empty value.
headerList headerLines(const hop& hop) {
  headerList list;
  const auto add = [&](const std::string& line) {
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (!list) list.reset(appended);
    return appended != nullptr;
  };
  for (const auto& [name, value] : hop.headers) {
    if (!add(isBlank(value) ? name + ";" : fmt::format("{}: {}", name, value))) return nullptr;
  }
  if (!hasHeader(hop.headers, "Accept") && !add("Accept:")) return nullptr;
  if (hop.body && !hasHeader(hop.headers, "Content-Type") && !add("Content-Type:")) return nullptr;
  if (!add("Expect:")) return nullptr;
  return list;
}

struct replySink {
  std::string body;
  bool overLimit = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* sinkAddress) {
  auto& sink = *static_cast<replySink*>(sinkAddress);
  const std::size_t length = size * count;
  if (sink.body.size() + length > replyBodyLimit) {
    sink.overLimit = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink.body.append(data, length);
  return length;
}

struct transferSetup {
  CURLSH* share;
  const clientOptions& options;
  milliseconds timeLeft;
};

void setWire(optionSetter& set, const transferSetup& setup) {
  set.set(CURLOPT_SHARE, setup.share)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(setup.timeLeft.count()))
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      // This libcurl no longer offers NPN; without ALPN nothing else is offered either.
      .set(CURLOPT_SSL_ENABLE_ALPN, 0L)
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_NOPROXY, "*")
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_ACCEPT_ENCODING, "gzip")
      .set(CURLOPT_USERAGENT, userAgent)
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (setup.options.insecure) {
    set.set(CURLOPT_SSL_VERIFYPEER, 0L).set(CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  set.set(CURLOPT_SSL_VERIFYPEER, 1L).set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!setup.options.caFile.empty()) set.set(CURLOPT_CAINFO, setup.options.caFile.c_str());
}

void setRequest(optionSetter& set, const hop& hop, curl_slist* headers) {
  set.set(CURLOPT_URL, hop.to.sent.c_str()).set(CURLOPT_HTTPHEADER, headers);
  if (hop.method == "HEAD") {
    set.set(CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET" || hop.body) {
    set.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body && hop.method != "HEAD") {
    set.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()))
        .set(CURLOPT_POSTFIELDS, hop.body->data());
  }
  if (hop.login) {
    set.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC))
        .set(CURLOPT_USERNAME, hop.login->user.c_str())
        .set(CURLOPT_PASSWORD, hop.login->password.c_str());
  }
}

struct hopReply {
  long status = 0;
  std::string body;
  std::optional<std::string> location;
};

std::optional<std::string> locationOf(CURL* handle) {
  curl_header* found = nullptr;
  if (curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &found) != CURLHE_OK) {
    return std::nullopt;
  }
  // This libcurl leaves the line's "\r" in an empty value.
  std::string_view value = found->value;
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
  return std::string(value);
}

std::string transferFault(CURLcode result, std::string_view errorText, const replySink& sink) {
  if (sink.overLimit) {
    return fmt::format("reply body larger than the limit of {} MiB", replyBodyLimit >> 20);
  }
  while (errorText.ends_with('\n')) errorText.remove_suffix(1);
  const std::string cause = errorText.empty() ? curl_easy_strerror(result) : std::string(errorText);
  if (result == CURLE_OPERATION_TIMEDOUT) return "timeout: " + cause;
  return cause;
}

std::expected<hopReply, std::string> exchange(CURL* handle, const transferSetup& setup,
                                              const hop& hop) {
  curl_easy_reset(handle);
  const headerList headers = headerLines(hop);
  if (!headers) return std::unexpected("libcurl: out of memory");
  replySink sink;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  optionSetter set{handle};
  setWire(set, setup);
  setRequest(set, hop, headers.get());
  set.set(CURLOPT_WRITEFUNCTION, &collectBody)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&sink))
      .set(CURLOPT_ERRORBUFFER, errorText.data());
  if (set.result() != CURLE_OK) {
    return std::unexpected(fmt::format("libcurl: {}", curl_easy_strerror(set.result())));
  }
  if (const CURLcode result = curl_easy_perform(handle); result != CURLE_OK) {
    return std::unexpected(transferFault(result, errorText.data(), sink));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return hopReply{.status = status, .body = std::move(sink.body), .location = locationOf(handle)};
}

// ---- the redirect chain ----

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool withinHost(std::string_view parent, std::string_view host) {
  if (parent.empty()) return false;
  if (host == parent) return true;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

std::optional<std::string> hostOf(std::string_view url) {
  const urlHandle parsed{curl_url()};
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
    return std::nullopt;
  }
  return urlPart(parsed.get(), CURLUPART_HOST).transform(lowered);
}

struct redirectChain {
  std::string firstURL;
  hop current;

  std::expected<void, std::string> follow(long status, const std::string& location) {
    auto url = resolved(current.to.shown, location);
    if (!url) return std::unexpected(std::move(url.error()));
    auto next = parseTarget(std::move(*url));
    if (!next) return std::unexpected(std::move(next.error()));
    if (status == 301 || status == 302 || status == 303) {
      if (current.method != "GET" && current.method != "HEAD") current.method = "GET";
      current.body.reset();
      dropHeaders(current.headers, {"Content-Type", "Content-Length"});
    }
    // Once dropped, the credentials stay dropped: a later hop back to the first host has none.
    if (!sameHostOrSubdomain(firstURL, next->sent)) {
      dropHeaders(current.headers, {"Authorization", "App-Token", "Session-Token"});
      current.login.reset();
    }
    current.to = std::move(*next);
    return {};
  }
};

}  // namespace

// ---- the client ----

struct client::shared {
  lockSet locks;  // outlives the share and every handle, which lock through it to the end
  std::expected<shareHandle, std::string> share;
  std::mutex idleLock;
  std::vector<easyHandle> idle;

  shared() : share(newShare(locks)) {}

  // An easy handle taken from the pool for one call of send, given back reset.
  class lease {
   public:
    lease(shared& owner, easyHandle handle) : owner_(owner), handle_(std::move(handle)) {}
    ~lease() {
      if (!handle_) return;
      curl_easy_reset(handle_.get());
      const std::scoped_lock lock(owner_.idleLock);
      owner_.idle.push_back(std::move(handle_));
    }
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    CURL* get() const { return handle_.get(); }

   private:
    shared& owner_;
    easyHandle handle_;
  };

  lease take() {
    const std::scoped_lock lock(idleLock);
    if (idle.empty()) return lease(*this, easyHandle{curl_easy_init()});
    easyHandle handle = std::move(idle.back());
    idle.pop_back();
    return lease(*this, std::move(handle));
  }
};

client::client(clientOptions options) : options_(std::move(options)) {}

client::~client() = default;

std::expected<incoming, std::string> client::send(const outgoing& request) {
  const auto deadline = steady_clock::now() + options_.timeLimit;
  const auto failed = [&](std::string_view url, std::string_view cause) {
    return std::unexpected(fmt::format("{} {}: {}", request.method, quoted(redacted(url)), cause));
  };
  // libcurl and OpenSSL are set up on the first request rather than at start-up: they are
  // most of what starting costs, and the service must answer /healthz at once.
  std::call_once(started_, [this] { shared_ = std::make_unique<shared>(); });
  if (!shared_->share) return failed(request.url, shared_->share.error());
  auto first = firstHop(request);
  if (!first) return failed(request.url, first.error());
  const auto handle = shared_->take();
  if (!handle.get()) return failed(request.url, "libcurl: cannot make a handle");
  redirectChain chain{.firstURL = first->to.sent, .current = std::move(*first)};
  for (int sent = 1;; ++sent) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds::zero()) {
      return failed(chain.current.to.shown, fmt::format("timeout: the time limit of {} ms ran out",
                                                        options_.timeLimit.count()));
    }
    auto reply = exchange(handle.get(), {shared_->share->get(), options_, left}, chain.current);
    if (!reply) return failed(chain.current.to.shown, reply.error());
    if (!isRedirect(reply->status) || !reply->location) {
      return incoming{.status = reply->status, .body = std::move(reply->body)};
    }
    if (sent == requestLimit) {
      return failed(chain.current.to.shown,
                    fmt::format("stopped after {} redirects", requestLimit));
    }
    if (auto followed = chain.follow(reply->status, *reply->location); !followed) {
      return failed(chain.current.to.shown, followed.error());
    }
  }
}

std::string redacted(std::string_view url) {
  std::size_t start = 0;
  if (const auto mark = url.find("://");
      mark != std::string_view::npos && url.find_first_of("/?#") > mark) {
    start = mark + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

bool sameHostOrSubdomain(std::string_view firstURL, std::string_view url) {
  const auto parent = hostOf(firstURL);
  const auto host = hostOf(url);
  return parent && host && withinHost(*parent, *host);
}

}  // namespace tarnwick::http
