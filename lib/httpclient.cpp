// The transport: libcurl's handles, shared and pooled, one exchange per hop, and the loop that
// follows a redirect chain by the rules of redirectrules.cpp.

#include "lib/httpclient.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "lib/quoted.hpp"
#include "lib/redirectrules.hpp"

namespace tarnwick::http {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// 16 MiB, measured on what curl hands to collectBody, which is the body after gzip decoding.
constexpr std::size_t replyBodyLimit = 16 << 20;
constexpr const char* userAgent = "tarnwick/0.1";

// ---- libcurl resources ----

// curl_global_init must run before any other libcurl call, once per process.
struct curlLibrary {
  curlLibrary() : started(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~curlLibrary() {
    if (started == CURLE_OK) curl_global_cleanup();
  }
  curlLibrary(const curlLibrary&) = delete;
  curlLibrary& operator=(const curlLibrary&) = delete;

  const CURLcode started;
};

// The function-local static makes the start-up happen once even when threads race here, and keeps
// its result, so a failure is reported to later callers as well.
CURLcode initializeCurl() {
  static const curlLibrary library;
  return library.started;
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
using easyHandle = std::unique_ptr<CURL, easyCleanup>;
using shareHandle = std::unique_ptr<CURLSH, shareCleanup>;
using headerList = std::unique_ptr<curl_slist, listCleanup>;

// One mutex per kind of data curl keeps in the share.
using lockSet = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

// curl says whether it wants shared or single access; both take the same exclusive lock, so
// unlockData need not know which it was.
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
  if (const CURLcode started = initializeCurl(); started != CURLE_OK) {
    return std::unexpected(fmt::format("libcurl: cannot start: {}", curl_easy_strerror(started)));
  }
  shareHandle share{curl_share_init()};
  if (!share) return std::unexpected("libcurl: cannot make a share");
  CURLSHcode result = CURLSHE_OK;
  // After the first refusal the remaining options are skipped, so the error reported is the one
  // that came first.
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

// Collects the first failure of a series of curl_easy_setopt calls, and the option refused.
class optionSetter {
 public:
  explicit optionSetter(CURL* handle) : handle_(handle) {}
  // curl_easy_setopt is variadic and converts nothing, so T must be the very type the option
  // expects. That is why callers write 1L and cast to long or curl_off_t.
  template <typename T>
  optionSetter& set(CURLoption option, T value) {
    if (result_ != CURLE_OK) return *this;
    result_ = curl_easy_setopt(handle_, option, value);
    if (result_ != CURLE_OK) refused_ = option;
    return *this;
  }

  // "libcurl: option CUSTOMREQUEST: A libcurl function was given a bad argument".
  std::optional<std::string> fault() const {
    if (result_ == CURLE_OK) return std::nullopt;
    // The lookup gives null for an option it does not know; the message then carries the option's
    // number.
    const curl_easyoption* known = curl_easy_option_by_id(refused_);
    const std::string name = known ? known->name : std::to_string(refused_);
    return fmt::format("libcurl: option {}: {}", name, curl_easy_strerror(result_));
  }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
  CURLoption refused_{};
};

// ---- text ----

bool isTokenChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  constexpr std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  // Visible ASCII without the separators. Through the unsigned cast, bytes from 0x80 up are large
  // rather than negative and fail the upper bound.
  return byte > 0x20 && byte < 0x7f && separators.find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, isTokenChar);
}

// ---- one hop ----

std::optional<std::string> headerFault(const headerFields& headers) {
  // The names and values become raw header lines in headerLines, so they are checked before
  // anything is sent. A fault in a value names only the field, which keeps the value out of the
  // error text.
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) return fmt::format("invalid header field name {}", quoted(name));
    if (std::ranges::any_of(value, isControl)) {
      return fmt::format("invalid header field value for {}", quoted(name));
    }
  }
  return std::nullopt;
}

std::expected<hop, std::string> firstHop(const outgoing& request) {
  if (!isToken(request.method)) {
    return std::unexpected(fmt::format("invalid method {}", quoted(request.method)));
  }
  if (auto fault = headerFault(request.headers)) return std::unexpected(std::move(*fault));
  auto to = parseTarget(request.url);
  if (!to) return std::unexpected(std::move(to.error()));
  // Copied out first: the initializers below run in order, and `to` has been moved from by the
  // time .login is set.
  auto login = to->login;
  return hop{.method = request.method,
             .to = std::move(*to),
             .headers = request.headers,
             .body = request.body,
             .login = std::move(login),
             .freshConnection = request.freshConnection};
}

bool isBlank(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos;
}

// curl's own defaults are taken out: "Name:" with nothing after removes a header curl would add,
// "Name;" sends one with an empty value.
headerList headerLines(const hop& hop) {
  headerList list;
  const auto add = [&](const std::string& line) {
    // curl_slist_append returns the head of the list, or null on failure with the old list
    // untouched. The head stays the same once there is one, so only the first append has to be
    // stored.
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (!list) list.reset(appended);
    return appended != nullptr;
  };
  for (const auto& [name, value] : hop.headers) {
    // A null list tells exchange that memory ran out; what was built so far is freed by its owner.
    if (!add(isBlank(value) ? name + ";" : fmt::format("{}: {}", name, value))) return nullptr;
  }
  if (!hasHeader(hop.headers, "Accept") && !add("Accept:")) return nullptr;
  // With a body set, curl would otherwise label it application/x-www-form-urlencoded.
  if (hop.body && !hasHeader(hop.headers, "Content-Type") && !add("Content-Type:")) return nullptr;
  // Otherwise curl may announce a large body with "Expect: 100-continue" and wait for the server
  // before sending it.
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
  // A body of exactly the limit passes. The flag is needed because curl reports just a write
  // error, which transferFault turns into the real cause.
  if (sink.body.size() + length > replyBodyLimit) {
    sink.overLimit = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink.body.append(data, length);
  return length;
}

// Borrowed for one exchange: the share, the options and the abort time belong to the client.
struct transferSetup {
  CURLSH* share;
  const clientOptions& options;
  milliseconds timeLeft;
  const std::atomic<steady_clock::rep>* abortAt;
};

// libcurl asks this about once a second, and more often while data flows; non-zero ends the
// transfer.
int progressCheck(void* abortAt, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto at = static_cast<const std::atomic<steady_clock::rep>*>(abortAt)->load();
  return steady_clock::now().time_since_epoch().count() >= at ? 1 : 0;
}

// The options that do not depend on the hop. NOSIGNAL keeps curl's timeouts from using signals,
// which do not suit a process with several threads. The empty proxy overrides proxy settings from
// the environment. FOLLOWLOCATION is off because send follows redirects itself, with a new hop for
// each. NOPROGRESS must be 0, or curl does not call progressCheck. The const_cast only fits curl's
// void* parameter; progressCheck just reads the value.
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
      .set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2))
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, &progressCheck)
      .set(CURLOPT_XFERINFODATA,
           static_cast<void*>(const_cast<std::atomic<steady_clock::rep>*>(setup.abortAt)));
  // Neither the certificate chain nor the host name is checked in this mode, and caFile is not
  // used.
  if (setup.options.insecure) {
    set.set(CURLOPT_SSL_VERIFYPEER, 0L).set(CURLOPT_SSL_VERIFYHOST, 0L);
    return;
  }
  // For VERIFYHOST, 2 is the value that makes curl match the certificate against the host name. An
  // empty caFile leaves curl's default authorities in place.
  set.set(CURLOPT_SSL_VERIFYPEER, 1L).set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!setup.options.caFile.empty()) set.set(CURLOPT_CAINFO, setup.options.caFile.c_str());
}

void setRequest(optionSetter& set, const hop& hop, curl_slist* headers) {
  // curl copies the URL but not the header list, nor the body set below, so the hop and the list
  // must live until the transfer ends.
  set.set(CURLOPT_URL, hop.to.sent.c_str()).set(CURLOPT_HTTPHEADER, headers);
  if (hop.freshConnection) set.set(CURLOPT_FRESH_CONNECT, 1L);
  if (hop.method == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST would change only the word sent, and curl would still wait
    // for a body.
    set.set(CURLOPT_NOBODY, 1L);
  } else if (hop.method != "GET" || hop.body) {
    // A plain GET is curl's default after the reset. A GET with a body must be named, since
    // POSTFIELDS alone would turn it into a POST.
    set.set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (hop.body && hop.method != "HEAD") {
    // The explicit size lets a body contain zero bytes; without it curl would measure the data
    // with strlen.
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

// The reply's Location, if it has one that is not blank.
std::expected<std::optional<std::string>, std::string> locationOf(CURL* handle) {
  curl_header* found = nullptr;
  // Index 0 takes the first Location if there are several, and -1 means the last request made on
  // the handle.
  const CURLHcode result = curl_easy_header(handle, "Location", 0, CURLH_HEADER, -1, &found);
  if (result == CURLHE_MISSING || result == CURLHE_NOHEADERS) return std::nullopt;
  if (result != CURLHE_OK) {
    return std::unexpected(fmt::format("libcurl: reading the Location header: {}",
                                       result == CURLHE_OUT_OF_MEMORY
                                           ? std::string("out of memory")
                                           : fmt::format("error {}", static_cast<int>(result))));
  }
  // This libcurl leaves the line's "\r" in an empty value.
  std::string_view value = found->value;
  // Trims both ends. For " /next\r" the first kept position is 1 and the last is 5, so 5
  // characters remain. A value with nothing to keep counts as no Location, and send then returns
  // the reply as final.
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
  // curl can fail without filling the error buffer; its general text for the code stands in then.
  const std::string cause = errorText.empty() ? curl_easy_strerror(result) : std::string(errorText);
  if (result == CURLE_OPERATION_TIMEDOUT) return "timeout: " + cause;
  // progressCheck is the callback that causes this code, once the abort time has been reached.
  if (result == CURLE_ABORTED_BY_CALLBACK) return "stopped: the service is stopping";
  return cause;
}

std::expected<hopReply, std::string> exchange(CURL* handle, const transferSetup& setup,
                                              const hop& hop) {
  // Options outlive a transfer, so without the reset a login, method or body of the previous hop
  // would carry over to this one. The handle's open connections survive it.
  curl_easy_reset(handle);
  const headerList headers = headerLines(hop);
  if (!headers) return std::unexpected("libcurl: out of memory");
  // The sink, the error buffer and the header list are locals the handle points to, so they must
  // stay alive through curl_easy_perform.
  replySink sink;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  optionSetter set{handle};
  setWire(set, setup);
  setRequest(set, hop, headers.get());
  set.set(CURLOPT_WRITEFUNCTION, &collectBody)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&sink))
      .set(CURLOPT_ERRORBUFFER, errorText.data());
  // A refused option ends the exchange here, so no transfer runs with part of its settings.
  if (auto fault = set.fault()) return std::unexpected(std::move(*fault));
  if (const CURLcode result = curl_easy_perform(handle); result != CURLE_OK) {
    return std::unexpected(transferFault(result, errorText.data(), sink));
  }
  long status = 0;
  if (const CURLcode result = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status)) {
    return std::unexpected(
        fmt::format("libcurl: reading the status code: {}", curl_easy_strerror(result)));
  }
  auto location = locationOf(handle);
  if (!location) return std::unexpected(std::move(location.error()));
  return hopReply{.status = status, .body = std::move(sink.body), .location = std::move(*location)};
}

}  // namespace

// ---- the client ----

struct client::shared {
  lockSet locks;  // outlives the share and every handle, which lock through it to the end
  std::expected<shareHandle, std::string> share;
  std::mutex idleLock;
  // Declared last and so destroyed first: a share cannot be cleaned up while handles are still
  // attached to it, and a reset does not detach them.
  std::vector<easyHandle> idle;

  shared() : share(newShare(locks)) {}

  // An easy handle taken from the pool for one call of send, given back reset.
  class lease {
   public:
    lease(shared& owner, easyHandle handle) : owner_(owner), handle_(std::move(handle)) {}
    ~lease() {
      // Null when curl_easy_init failed in take; there is nothing to give back.
      if (!handle_) return;
      // Clears the pointers to the finished exchange's locals before another thread can take the
      // handle.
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

  // The lock covers the pool, not the transfer. A new handle is made only when none is idle, so
  // their number grows to the most sends that ran at once and does not shrink before the client
  // goes.
  lease take() {
    const std::scoped_lock lock(idleLock);
    if (idle.empty()) return lease(*this, easyHandle{curl_easy_init()});
    easyHandle handle = std::move(idle.back());
    idle.pop_back();
    return lease(*this, std::move(handle));
  }
};

client::client(clientOptions options) : options_(std::move(options)) {}

// Defined here because destroying shared_ needs the complete type.
client::~client() = default;

std::expected<incoming, std::string> client::send(const outgoing& request) {
  // Taken before the set-up below, so one time limit covers starting libcurl and the whole
  // redirect chain.
  const auto deadline = steady_clock::now() + options_.timeLimit;
  const auto failed = [&](std::string_view url, std::string_view cause) {
    return std::unexpected(fmt::format("{} {}: {}", request.method, quoted(redacted(url)), cause));
  };
  // libcurl and OpenSSL are set up on the first request rather than at start-up: they are
  // most of what starting costs, and the service must answer /healthz at once.
  std::call_once(started_, [this] { shared_ = std::make_unique<shared>(); });
  // The set-up runs once, so a share that could not be made fails later requests with the same
  // error.
  if (!shared_->share) return failed(request.url, shared_->share.error());
  auto first = firstHop(request);
  if (!first) return failed(request.url, first.error());
  // One handle serves the whole chain, so a redirect to the same host can reuse the open
  // connection.
  const auto handle = shared_->take();
  if (!handle.get()) return failed(request.url, "libcurl: cannot make a handle");
  // Kept apart because `first` is moved from next, and redirectedHop is given the chain's starting
  // URL at every redirect.
  const std::string firstURL = first->to.sent;
  hop current = std::move(*first);
  for (int sent = 1;; ++sent) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // The cast drops fractions, so 0.4 ms left becomes 0 and ends here. It must not reach curl,
    // where a timeout of 0 means no limit.
    if (left <= milliseconds::zero()) {
      return failed(current.to.shown, fmt::format("timeout: the time limit of {} ms ran out",
                                                  options_.timeLimit.count()));
    }
    // progressCheck acts only during a transfer; this stops a chain between hops and a request
    // begun after the abort time.
    if (steady_clock::now().time_since_epoch().count() >= abortAt_.load()) {
      return failed(current.to.shown, "stopped: the service is stopping");
    }
    auto reply =
        exchange(handle.get(), {shared_->share->get(), options_, left, &abortAt_}, current);
    if (!reply) return failed(current.to.shown, reply.error());
    // A redirect status without a usable Location is handed to the caller like any other reply.
    if (!isRedirect(reply->status) || !reply->location) {
      return incoming{.status = reply->status, .body = std::move(reply->body)};
    }
    // `sent` counts the first request too, so at most requestLimit requests go out, and a redirect
    // in the last reply is an error.
    if (sent == requestLimit) {
      return failed(current.to.shown, fmt::format("stopped after {} redirects", requestLimit));
    }
    auto next = redirectedHop(current, firstURL, reply->status, *reply->location);
    if (!next) return failed(current.to.shown, next.error());
    current = std::move(*next);
  }
}

// Applies to the sends of this client in any thread, both running and later ones. With a time
// still to come, they may go on until then.
void client::abortFrom(steady_clock::time_point when) {
  abortAt_.store(when.time_since_epoch().count());
}

// Masks the password in a URL for error texts: "//user:pw@host/x" has its authority at 2, the
// colon at 3 + 1 = 4 and the @ at 7 within it, and becomes "//user:***@host/x".
std::string redacted(std::string_view url) {
  std::size_t start = 0;
  // A "://" counts only before the first slash, question mark or hash, so one inside a path or
  // query is not taken for the scheme's.
  if (const auto mark = url.find("://");
      mark != std::string_view::npos && url.find_first_of("/?#") > mark) {
    start = mark + 3;
  } else if (url.starts_with("//")) {
    start = 2;
  }
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The last @ ends the login, so a password that itself contains an @ is masked whole.
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  // A colon after the @ belongs to the port, and a missing one compares greater than any position;
  // in both cases there is no password to hide.
  if (at == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start + colon + 1), url.substr(start + at));
}

}  // namespace tarnwick::http
