#pragma once
// A session with GLPI's REST API, through which every request of tarnwick's goes: the tokens,
// the exchange, what a reply's failure means (passing or refused), and whether GLPI can be used.
//
// Every request carries "App-Token"; all but the session request carry "Session-Token". A
// session is opened (GET /initSession with "Authorization: user_token T"; a non-empty
// session_token, whatever the status) only when none is stored or the stored one is 50 minutes
// old, and once more when GLPI answers a request 401. Any reply of 300 or more is the error
// "METHOD PATH: HTTP STATUS", followed by " CODE: MESSAGE" (or " CODE") when GLPI answered with
// its error list ["CODE", MESSAGE]. A reply below 300 that is not what GLPI sends for the call
// (GLPI 10 answers every call with an HTML page and 200 while its database is away) is the
// error "METHOD PATH: HTTP STATUS: not GLPI's reply (WHY)", WHY being 'page "TITLE"' for an
// HTML page with a title.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "lib/httpclient.hpp"
#include "lib/jsonwrite.hpp"
#include "lib/locks.hpp"

namespace tarnwick {

namespace glpiApi {
inline constexpr std::string_view initSessionPath = "/initSession";
inline constexpr std::string_view killSessionPath = "/killSession";

inline constexpr int sessionLifetimeSeconds = 3000;
inline constexpr int requestTimeLimitSeconds = 20;
}  // namespace glpiApi

// The failure a reply of 300 or more makes: passing or refused, with GLPI's words.
glpiError statusError(std::string_view method, std::string_view path, const http::incoming& reply);
// The failure a reply below 300 makes that is not the one GLPI sends for the call; `why` says
// what is wrong with it when it is no page with a title.
glpiError notGlpiReply(std::string_view method, std::string_view path, const http::incoming& reply,
                       std::string_view why);

// What a session tells of itself, and the clock it goes by.
struct glpiSessionHooks {
  using clock = std::chrono::steady_clock;
  // Every request: which operation, GLPI's status (0: no answer; -1: an answer below 400 that
  // is not GLPI's) and how long it took.
  std::function<void(glpiOperation, long, double)> request = [](glpiOperation, long, double) {};
  std::function<void()> opened = [] {};
  std::function<clock::time_point()> now = clock::now;  // monotonic; tests move it
};

// One session's worth of GLPI. Its lock guards only the session; requests themselves may run
// in parallel. Requests that change GLPI (any method but GET) go out on a fresh connection each,
// so that the transport never sends one twice: libcurl sends a request again when a re-used
// connection closes before any answer, and GLPI may have acted on the first.
class glpiSession {
 public:
  using clock = glpiSessionHooks::clock;

  // `baseURL` is GLPI_URL verbatim, request paths are appended to it; `appToken` goes with
  // every request, `userToken` with the session request.
  glpiSession(std::string baseURL, std::string appToken, std::string userToken,
              http::clientOptions options, glpiSessionHooks told = {});
  glpiSession(const glpiSession&) = delete;
  glpiSession& operator=(const glpiSession&) = delete;

  // The current session token, opening a session first when none is stored or the stored one
  // is 50 minutes old. Other callers wait while a session is being opened. Every failure to
  // open one is passing: a token or a setting that GLPI refuses is the operator's to mend, and
  // the work waits for that rather than being dropped.
  glpiResult<std::string> ensureSession();

  // One request in the session, whatever the reply's status: `path` (query included) is
  // appended to the base URL and a `body` goes as JSON. A 401 is sent once more on a new
  // session. The error is the session's, or the transport's when no answer came.
  glpiResult<http::incoming> exchange(glpiOperation operation, std::string_view method,
                                      std::string_view path, const json::value* body = nullptr);

  // Ends the current session, if any (GET /killSession), so GLPI need not keep it; the answer
  // is not waited on for long and not reported.
  void endSession();

  // Whether GLPI can be used now: the last exchange went well less than 30 s ago, or else a
  // session of the probe's own can be opened (asked at most every 5 s). The probe never takes
  // the session the requests use. The error says why not.
  std::expected<void, std::string> ready();

  // Every request under way at `when`, or sent after it, is ended then (a stop).
  void abortFrom(clock::time_point when);

 private:
  // One request under `token`; how GLPI answered is noted for ready().
  glpiResult<http::incoming> send(const std::string& token, glpiOperation operation,
                                  std::string_view method, std::string_view path,
                                  const std::optional<std::string>& body);
  // One request on the wire, told to the request hook.
  std::expected<http::incoming, std::string> timed(glpiOperation operation,
                                                   const http::outgoing& request);
  // Asks GLPI for a new session token (GET /initSession).
  glpiResult<std::string> newSession();
  // Ends the session `token` names (GET /killSession); the answer is not looked at.
  void kill(const std::string& token);
  // Forgets `token` when it is still the stored session, so the next caller opens a new one.
  void dropSession(const std::string& token);
  // Records how the last exchange with GLPI went; returns `error` for the caller to pass on.
  glpiError failedWith(glpiError error);
  void succeeded();

  const std::string baseURL_;
  const std::string appToken_;
  const std::string userToken_;
  http::client http_;
  const glpiSessionHooks told_;

  checkedMutex mu_;
  std::string session_ GUARDED_BY(mu_);
  clock::time_point expires_ GUARDED_BY(mu_){};

  checkedMutex healthMu_;
  // Nothing: the last went well.
  std::optional<std::string> lastFailure_ GUARDED_BY(healthMu_){"no request made yet"};
  clock::time_point lastGood_ GUARDED_BY(healthMu_){};
  clock::time_point lastProbe_ GUARDED_BY(healthMu_){};
};

// What a session's HTTP client is held to: GLPI's time limit per request, and TLS checks unless
// `insecure`.
http::clientOptions glpiClientOptions(bool insecure);

}  // namespace tarnwick
