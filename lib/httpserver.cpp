// The listener and the connection loop: the sockets, the timers and the threads. What is decided
// from a request's framing lives in httpframing.cpp, which connection makes room in eviction.cpp,
// routing and the reply forms in router.cpp.

#include "lib/httpserver.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <ranges>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/intrusive/list.hpp>

#include "lib/clientbudget.hpp"
#include "lib/eviction.hpp"
#include "lib/httpframing.hpp"
#include "lib/joiningthread.hpp"
#include "lib/listenaddress.hpp"
#include "lib/log.hpp"

namespace tarnwick::http {

namespace {

namespace beast = boost::beast;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto tupled = asio::as_tuple(asio::use_awaitable);
constexpr auto firstAcceptBackoff = 5ms;
constexpr auto lastAcceptBackoff = 1000ms;
// How long a connection closed with request bytes still unread keeps reading and discarding
// them: closing a socket whose input is not drained sends a reset, which can destroy the reply
// before the client has read it.
constexpr auto lingerTime = 500ms;
// Room for the first read of a request: a head with a webhook payload of a few KiB then comes
// in one read, where the buffer's own growth from 512 bytes takes five.
constexpr std::size_t firstReadSize = 8 * 1024;

// Opens, binds and listens; the error names the step that failed ("bind: address already in
// use"). Every interface means the dual-stack IPv6 wildcard, or IPv4's where IPv6 is missing.
std::expected<tcp::acceptor, std::string> openAcceptor(asio::io_context& io, tcp::endpoint at,
                                                       bool everyInterface) {
  tcp::acceptor acceptor(io);
  error_code ec;
  if (everyInterface) {
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      at = tcp::endpoint(asio::ip::address_v4::any(), at.port());
      ec.clear();
    }
  }
  if (!acceptor.is_open()) acceptor.open(at.protocol(), ec);
  if (ec) return std::unexpected("socket: " + errnoText(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected("setsockopt: " + errnoText(ec));
  acceptor.bind(at, ec);
  if (ec) return std::unexpected("bind: " + errnoText(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + errnoText(ec));
  return acceptor;
}

// ---- replies ----

// The IMF-fixdate of `at` ("Sun, 06 Nov 1994 08:49:37 GMT"), by calendar arithmetic: every
// reply carries one, and gmtime_r takes the C library's time zone lock on each call.
class httpDate {
 public:
  explicit httpDate(std::time_t at) {
    using namespace std::chrono;
    static constexpr std::array<std::string_view, 7> dayNames{"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> monthNames{
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const sys_seconds moment{seconds{at}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss time{moment - day};
    append(dayNames.at(weekday{day}.c_encoding())).append(", ");
    appendNumber(static_cast<unsigned>(date.day()), 2).append(" ");
    append(monthNames.at(static_cast<unsigned>(date.month()) - 1)).append(" ");
    appendNumber(static_cast<int>(date.year()), 4).append(" ");
    appendNumber(time.hours().count(), 2).append(":");
    appendNumber(time.minutes().count(), 2).append(":");
    appendNumber(time.seconds().count(), 2).append(" GMT");
  }

  std::string_view text() const { return {chars_.data(), size_}; }

 private:
  httpDate& append(std::string_view part) {
    size_ += part.copy(chars_.data() + size_, chars_.size() - size_);
    return *this;
  }

  // Zero-padded to `width` digits, as the %02d and %04d of the format.
  httpDate& appendNumber(long long value, int width) {
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const auto length = static_cast<int>(end - digits.data());
    const bool negative = value < 0;
    if (negative) append("-");
    for (int pad = length; pad < width; ++pad) append("0");
    return append({digits.data() + (negative ? 1 : 0), end});
  }

  std::array<char, 64> chars_{};
  std::size_t size_ = 0;
};

struct answer {
  response reply;
  after next;
};

// Up to 16 buffers of a reply, written at once; a reply of more pieces takes further rounds.
struct pieceList {
  std::array<asio::const_buffer, 16> at{};
  std::size_t count = 0;
  std::span<const asio::const_buffer> view() const { return {at.data(), count}; }
};

bool transientAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// ---- what the connections share ----

constexpr auto never = steadyClock::time_point::max();

// A connection as the watch of its serving context sees it: its deadline, and its place in the
// order in which connections are closed to make room.
struct watched : evictable {
  bi::list_member_hook<> inAll;
  tcp::socket* socket = nullptr;
  std::uint64_t id = 0;
  steadyClock::time_point deadline = never;
  bool readingHead = true;  // waiting for a request, or for the rest of its head; false: a body
  bool expired = false;     // its deadline passed: what it waited for was cancelled

  void cancel() {
    error_code ignored;
    socket->cancel(ignored);
  }
};

using allList = bi::list<watched, bi::member_hook<watched, bi::list_member_hook<>, &watched::inAll>,
                         bi::constant_time_size<false>>;

// The connections of one serving context. Its thread alone touches the lists; the accepting
// thread reads only when the one heard from least recently was last heard from.
class servingPlace {
 public:
  void enter(watched& w) {
    all_.push_back(w);
    live_.emplace(w.id, &w);
  }

  void leave(watched& w) {
    stopListening(w);
    all_.erase(all_.iterator_to(w));
    live_.erase(w.id);
  }

  // Its client is to send: it may be closed to make room, the one heard from least recently
  // first. While its request is handled it is not.
  void listen(watched& w) { heard_.listen(w); }
  void stopListening(watched& w) { heard_.stopListening(w); }
  void heard(watched& w, steadyClock::time_point now) { heard_.heard(w, now); }

  // Cancels what every connection past its deadline waits for.
  void sweep(steadyClock::time_point now) {
    for (watched& w : all_) {
      if (w.deadline > now) continue;
      w.deadline = never;
      w.expired = true;
      w.cancel();
    }
  }

  // A stop: the connections waiting for a request, or for the rest of its head, are closed;
  // those with a request in progress close once it is answered.
  void closeWaiting() {
    heard_.forEach([this](evictable& e) {
      watched& w = asWatched(e);
      if (w.readingHead) close(w);
    });
  }

  // The end of a stop's patience: every connection is closed, whatever it is doing.
  void closeAll() {
    for (watched& w : all_) close(w);
  }

  // Closes the connection heard from least recently, unless even that one was heard from after
  // `heardSince`: a request coming in at a client's normal pace is never the one closed. False
  // when none was closed.
  bool evictOldest(steadyClock::time_point heardSince) {
    evictable* oldest = heard_.evictOldest(heardSince);
    if (!oldest) return false;
    interrupt(asWatched(*oldest));
    return true;
  }

  // A connection its client's budget chose, if it is still here.
  void evict(std::uint64_t id) {
    if (const auto it = live_.find(id); it != live_.end()) close(*it->second);
  }

  // When the connection heard from least recently was last heard from; nothing when none may
  // be closed.
  std::optional<steadyClock::time_point> oldestHeard() const { return heard_.oldestHeard(); }

 private:
  // Only connections are ever in the order.
  static watched& asWatched(evictable& e) { return static_cast<watched&>(e); }

  void close(watched& w) {
    heard_.evict(w);
    interrupt(w);
  }

  // What it waits for ends, and it finds it was closed for room.
  static void interrupt(watched& w) {
    w.deadline = never;
    w.cancel();
  }

  allList all_;
  heardOrder heard_;
  std::unordered_map<std::uint64_t, watched*> live_;
};

// What every connection of a server counts against.
struct frontState {
  explicit frontState(limits given = {}) { configure(given); }

  void configure(limits given) {
    bounds = given;
    clients = std::make_unique<clientBudgets>(given.connections, given.bodyMemory);
  }

  limits bounds;
  std::unique_ptr<clientBudgets> clients;  // each client address's share of the bounds
  observer watchers{};
  std::atomic<std::uint64_t> lastId{0};
  // Set by a stop: connections close after the request in progress, and `allClosed` is told
  // when the last one has.
  std::atomic<bool> closing{false};
  std::function<void()> allClosed = [] {};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> bodyBytes{0};
  log::throttled crowded{};     // the connection cap closed a connection
  log::throttled busy{};        // the body-memory bound refused a request
  log::throttled greedy{};      // a client at its share had a connection closed for another
  log::throttled greedyBody{};  // a client at its share of body bytes had a request refused
  log::throttled failed{};      // serving a connection ended on an unexpected error
};

// One open connection, counted from the accept until it is closed.
class openSlot {
 public:
  explicit openSlot(frontState& front) : front_(&front) {
    front_->open.fetch_add(1);
    front_->watchers.connections(1);
  }
  openSlot(openSlot&& other) noexcept : front_(std::exchange(other.front_, nullptr)) {}
  openSlot& operator=(openSlot&&) = delete;
  openSlot(const openSlot&) = delete;
  openSlot& operator=(const openSlot&) = delete;
  ~openSlot() {
    if (!front_) return;
    const std::size_t before = front_->open.fetch_sub(1);
    front_->watchers.connections(-1);
    if (before == 1 && front_->closing.load()) front_->allClosed();
  }

 private:
  frontState* front_;
};

// Body bytes counted against the bound, and against the client's share of it, as they arrive
// and while the request is handled.
class bodyReservation {
 public:
  bodyReservation(frontState& front, clientSlot& client) : front_(front), client_(client) {}
  bodyReservation(const bodyReservation&) = delete;
  bodyReservation& operator=(const bodyReservation&) = delete;
  ~bodyReservation() { release(); }

  enum class refusal { none, bound, clientShare };

  // Holds `bytes` in all; when that would pass the bound or the client's share, holds what it
  // held and says which.
  refusal holdTotal(std::size_t bytes) {
    if (bytes <= bytes_) return refusal::none;
    const std::size_t more = bytes - bytes_;
    const std::size_t bound = front_.bounds.bodyMemory;
    std::size_t held = front_.bodyBytes.load();
    do {
      if (more > bound - std::min(held, bound)) return refusal::bound;
    } while (!front_.bodyBytes.compare_exchange_weak(held, held + more));
    if (!client_.holdBody(bytes)) {
      front_.bodyBytes.fetch_sub(more);
      return refusal::clientShare;
    }
    bytes_ = bytes;
    return refusal::none;
  }

  void release() {
    if (bytes_ == 0) return;
    front_.bodyBytes.fetch_sub(bytes_);
    client_.holdBody(0);
    bytes_ = 0;
  }

 private:
  frontState& front_;
  clientSlot& client_;
  std::size_t bytes_ = 0;
};

// The connection's socket as the parser reads it: each read that brings bytes tells its
// serving place that the client was heard from.
class heardSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  heardSocket(tcp::socket& socket, servingPlace& place, watched& watch)
      : socket_(socket), place_(place), watch_(watch) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          auto on = asio::get_associated_executor(handler, socket_.get_executor());
          socket_.async_read_some(
              into, asio::bind_executor(on, [this, handler = std::move(handler)](
                                                error_code ec, std::size_t n) mutable {
                if (n > 0) place_.heard(watch_, steadyClock::now());
                std::move(handler)(ec, n);
              }));
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket& socket_;
  servingPlace& place_;
  watched& watch_;
};

// ---- connections ----

class connection {
 public:
  static asio::awaitable<void> serve(tcp::socket socket, const router& routes, frontState& front,
                                     servingPlace& place, openSlot slot, clientSlot client,
                                     std::uint64_t id) {
    connection c(std::move(socket), routes, front, place, std::move(slot), std::move(client), id);
    after next = after::nextRequest;
    for (bool first = true; next == after::nextRequest; first = false) {
      next = co_await c.awaitRequest(first);
      if (next == after::nextRequest) next = co_await c.exchange();
    }
    co_await c.finish(next);
  }

  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  ~connection() { place_.leave(watch_); }

 private:
  connection(tcp::socket socket, const router& routes, frontState& front, servingPlace& place,
             openSlot slot, clientSlot client, std::uint64_t id)
      : socket_(std::move(socket)),
        routes_(routes),
        front_(front),
        place_(place),
        slot_(std::move(slot)),
        client_(std::move(client)),
        stream_(socket_, place_, watch_) {
    watch_.socket = &socket_;
    watch_.id = id;
    const auto now = steadyClock::now();
    watch_.deadline = now + front_.bounds.head;
    watch_.lastHeard = now;
    place_.enter(watch_);
    place_.listen(watch_);
  }

  tcp::socket socket_;
  const router& routes_;
  frontState& front_;
  servingPlace& place_;
  openSlot slot_;
  clientSlot client_;
  watched watch_;
  heardSocket stream_;
  beast::flat_buffer buffer_;
  const route* routed_ = nullptr;  // the route of the request being answered, if any

  void allow(std::chrono::milliseconds time) { watch_.deadline = steadyClock::now() + time; }

  bool cutOff() const { return watch_.expired || watch_.evicted; }

  // Waits for the next request's first byte. The first request's head is timed from the
  // accept; a later one waits up to the idle time, and its head is timed from its first byte.
  asio::awaitable<after> awaitRequest(bool first) {
    if (front_.closing.load()) co_return after::drop;
    watch_.readingHead = true;
    place_.listen(watch_);
    if (buffer_.size() == 0) {
      // Idle until the client sends, holding neither a parser nor a buffer; pipelined
      // bytes already read go straight to the next exchange.
      buffer_.shrink_to_fit();
      if (!first) allow(front_.bounds.idle);
      auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_read, tupled);
      if (waitError || cutOff()) co_return after::drop;
      buffer_.reserve(firstReadSize);
    }
    if (!first) allow(front_.bounds.head);
    co_return after::nextRequest;
  }

  // Reads one request and sends its reply.
  asio::awaitable<after> exchange() {
    routed_ = nullptr;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(headLimit);
    // The declared length is held against the route's limit once the route is known.
    parser.body_limit(boost::none);
    auto [headError, headBytes] =
        co_await bhttp::async_read_header(stream_, buffer_, parser, tupled);
    if (watch_.evicted) co_return after::drop;
    if (watch_.expired) {
      co_return co_await send(requestTimedOut(), after::closeUnread, replyFrame{});
    }
    if (headError) {
      auto refusal = headRefusal(headError, received());
      if (!refusal) co_return after::drop;
      co_return co_await send(std::move(*refusal), after::closeUnread, replyFrame{});
    }
    watch_.readingHead = false;
    watch_.deadline = never;
    client_.active();
    const request& message = parser.get();
    const requestHead& head = message;
    const replyFrame frame = frameOf(message);
    if (auto refusal = framingRefusal(head)) {
      co_return co_await send(std::move(*refusal), after::closeUnread, frame);
    }
    const bool bodyAnnounced = !parser.is_done();
    auto early = [&](response reply) {
      return send(std::move(reply), afterEarlyAnswer(bodyAnnounced), frame);
    };

    auto resolved = routes_.resolve(head);
    if (auto* reply = std::get_if<response>(&resolved)) co_return co_await early(std::move(*reply));
    const route& chosen = *std::get<const route*>(resolved);
    routed_ = &chosen;
    if (chosen.admit) {
      if (auto reply = chosen.admit(head)) co_return co_await early(std::move(*reply));
    }

    if (auto tooLarge = declaredLengthRefusal(parser.content_length(), chosen.bodyLimit)) {
      co_return co_await early(std::move(*tooLarge));
    }
    // What a body holds is counted as it arrives, never as it is announced.
    bodyReservation held(front_, client_);
    if (bodyAnnounced) allow(front_.bounds.body);
    parser.body_limit(chosen.bodyLimit);
    if (wantsContinue(head, bodyAnnounced)) {
      auto [continueError, sent] =
          co_await asio::async_write(socket_, asio::buffer(continueInterim), tupled);
      if (continueError || cutOff()) co_return after::drop;
    }
    error_code bodyError;
    while (!bodyError && !parser.is_done()) {
      std::size_t read = 0;
      std::tie(bodyError, read) = co_await bhttp::async_read_some(stream_, buffer_, parser, tupled);
      if (bodyError || cutOff()) break;
      const auto refused = held.holdTotal(parser.get().body().size() + buffer_.size());
      if (refused != bodyReservation::refusal::none) {
        co_return co_await send(busy(refused), after::closeUnread, frame);
      }
    }
    if (watch_.evicted) co_return after::drop;
    if (watch_.expired) co_return co_await send(requestTimedOut(), after::closeUnread, frame);
    watch_.deadline = never;
    if (bodyError) {
      auto refusal = bodyRefusal(bodyError);
      if (!refusal) co_return after::drop;
      co_return co_await send(std::move(*refusal), after::closeUnread, frame);
    }
    place_.stopListening(watch_);
    client_.handling(true);
    answer handled = co_await call(chosen, parser.release());
    client_.handling(false);
    held.release();
    co_return co_await send(std::move(handled.reply), handled.next, frame);
  }

  std::string_view received() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  response busy(bodyReservation::refusal why) {
    if (why == bodyReservation::refusal::clientShare) {
      if (const auto refused = front_.greedyBody.note()) {
        log::linef(
            "http: a client holds its share of {} bytes of bodies being read; {} of its requests "
            "answered 503 busy since the last such line",
            front_.clients->bodyShare(), *refused);
      }
    } else if (const auto refused = front_.busy.note()) {
      log::linef(
          "http: request bodies being read hold {} of the {} bytes allowed; {} requests answered "
          "503 busy since the last such line",
          front_.bodyBytes.load(), front_.bounds.bodyMemory, *refused);
    }
    return textError(bhttp::status::service_unavailable, "busy");
  }

  // The route's answer; a handler that throws gets the connection closed behind its 500.
  static asio::awaitable<answer> call(const route& chosen, request req) {
    std::optional<response> reply;
    std::string failure;
    try {
      asio::awaitable<response> handling = chosen.handle(std::move(req));
      reply = co_await std::move(handling);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (reply) co_return answer{std::move(*reply), after::nextRequest};
    log::linef("http: handler for {} failed: {}", chosen.path, log::value(failure));
    co_return answer{textError(bhttp::status::internal_server_error, "internal server error"),
                     after::close};
  }
  // Every reply leaves through here.
  asio::awaitable<after> send(response reply, after next, replyFrame frame) {
    // Closed for another connection while its request was handled: nobody waits for this.
    if (watch_.evicted) co_return after::drop;
    front_.watchers.replied(routed_ ? std::string_view(routed_->path) : std::string_view(),
                            reply.result_int());
    const after then = frameReply(reply, frame, next, front_.closing.load());
    reply.set(bhttp::field::date, httpDate(std::time(nullptr)).text());
    reply.prepare_payload();
    error_code writeError;
    if (frame.headOnly) {
      bhttp::response_serializer<bhttp::string_body> head(reply);
      std::tie(writeError, std::ignore) = co_await bhttp::async_write_header(socket_, head, tupled);
    } else {
      // The serializer's pieces go out with one plain write: Beast's own write loop wraps the
      // same send in several layers of composed operations, a cost each reply paid.
      bhttp::response_serializer<bhttp::string_body> whole(reply);
      whole.split(false);
      while (!writeError && !whole.is_done()) {
        pieceList pieces;
        whole.next(writeError, [&pieces](error_code&, const auto& buffers) {
          for (const asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
            if (pieces.count == pieces.at.size()) break;
            pieces.at[pieces.count++] = piece;
          }
        });
        if (writeError) break;
        auto [sendError, sent] = co_await asio::async_write(socket_, pieces.view(), tupled);
        writeError = sendError;
        whole.consume(sent);
      }
    }
    if (writeError) co_return after::drop;
    co_return then;
  }

  asio::awaitable<void> finish(after how) {
    error_code ignored;
    if (how != after::drop) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (how == after::closeUnread) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer patience(socket_.get_executor(), lingerTime);
      co_await (discardInput() || patience.async_wait(tupled));
    }
    socket_.close(ignored);
  }

  // Reads until the peer closes, so the close sends no reset. What is read is thrown away, so
  // the connections of a thread share one scratch buffer: a crowd refused at once (503 busy)
  // then holds no memory of its own while it lingers.
  asio::awaitable<void> discardInput() {
    thread_local std::array<char, 16 * 1024> scratch;
    buffer_.clear();
    buffer_.shrink_to_fit();
    for (;;) {
      auto [readError, n] = co_await socket_.async_read_some(asio::buffer(scratch), tupled);
      if (readError) co_return;
    }
  }
};

// The io_contexts that connections are served on, one per serving thread and run by that
// thread alone. One io_context shared by several threads makes them wake each other for
// nearly every completion (futex and epoll_ctl calls then outnumber the reads and writes); with
// one each, a connection's work never leaves its thread. The listener's io_context keeps them
// as a service, so they live as long as it does: work finishing elsewhere (an offloaded GLPI
// call) may still post to them after serving has stopped. What the connections count against
// lives here too, declared first so that it outlasts every connection.
class servingContexts : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit servingContexts(asio::execution_context& owner) : service(owner) {}

  frontState& front() { return front_; }

  // `count` contexts, ready to run, each with its reactor when descriptors allow; the first
  // always has one.
  std::expected<std::vector<asio::io_context*>, std::string> take(unsigned count) {
    while (contexts_.size() < count) {
      places_.push_back(std::make_unique<servingPlace>());
      contexts_.push_back(std::make_unique<asio::io_context>(1));  // hint: one thread runs it
      canServe_.push_back(false);
    }
    for (unsigned i = 0; i < count; ++i) {
      if (!canServe_[i]) canServe_[i] = setUpReactor(*contexts_[i]);
    }
    if (!canServe_[0])
      return std::unexpected("http: no descriptors left to serve connections with");
    std::vector<asio::io_context*> taken;
    for (unsigned i = 0; i < count; ++i) {
      contexts_[i]->restart();
      taken.push_back(contexts_[i].get());
    }
    return taken;
  }

  // The context for a connection: the one whose turn it is, or the first while that one
  // cannot serve sockets yet. Called from the accepting thread only.
  std::size_t forTurn(std::size_t turn, std::size_t count) {
    const std::size_t at = turn % count;
    if (!canServe_[at]) canServe_[at] = setUpReactor(*contexts_[at]);
    return canServe_[at] ? at : 0;
  }

  asio::io_context& context(std::size_t at) { return *contexts_[at]; }
  servingPlace& place(std::size_t at) { return *places_[at]; }

  // Has the context whose connection was heard from least recently close it, unless even that
  // one was heard from after `heardSince`; false then. The accepting thread may choose the same
  // context for several newcomers before that context's thread has closed one and told its next
  // oldest: a context with nothing left to close then hands the close on to the context whose
  // connection is now the least recently heard from, so that each newcomer past the cap still
  // has one closed for it. From any thread.
  bool evictLeastHeard(std::size_t count, steadyClock::time_point heardSince) {
    const auto oldestOfEach =
        places_ | std::views::take(count) |
        std::views::transform([](const auto& place) { return place->oldestHeard(); });
    const std::optional<std::size_t> chosen = leastHeardPlace(oldestOfEach, heardSince);
    if (!chosen) return false;
    asio::post(*contexts_[*chosen], [this, place = places_[*chosen].get(), count, heardSince] {
      // Its own thread has told its oldest anew, so it is not chosen again unless it has one.
      if (!place->evictOldest(heardSince)) evictLeastHeard(count, heardSince);
    });
    return true;
  }

  // Closes a connection its client's budget chose.
  void evict(const connectionRef& ref) {
    asio::post(*contexts_[ref.place],
               [place = places_[ref.place].get(), id = ref.id] { place->evict(id); });
  }

 private:
  void shutdown() override {}

  // A context's reactor needs descriptors of its own (epoll, eventfd, timerfd). They are all
  // set up at start, so running out of descriptors later only ever fails accepts, which are
  // retried, and never leaves reactors holding descriptors the connections need. A context
  // whose reactor could not be set up is tried again for its next connection, which meanwhile
  // goes to the first context.
  static bool setUpReactor(asio::io_context& context) {
    try {
      const tcp::socket first(context);
      return true;
    } catch (const boost::system::system_error&) {
      return false;
    }
  }

  frontState front_;
  std::vector<std::unique_ptr<servingPlace>> places_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<bool> canServe_;
};

asio::execution_context::id servingContexts::id;

// Holds a serving context's connections to their deadlines, checked a few times within the
// shortest limit.
asio::awaitable<void> watch(servingPlace& place, steadyClock::duration every) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(every);
    auto [stopped] = co_await tick.async_wait(tupled);
    if (stopped) co_return;
    place.sweep(steadyClock::now());
  }
}

steadyClock::duration sweepInterval(const limits& bounds) {
  const auto shortest = std::min({bounds.head, bounds.body, bounds.idle});
  return std::clamp<steadyClock::duration>(shortest / 4, 10ms, 1s);
}

// At the cap, the connection heard from least recently makes room, unless it was heard from
// within `heardRecently`. Then an address holding many connections gives one up for a newcomer
// from an address holding fewer: a crowd from a few addresses that reconnects as fast as it is
// closed keeps every connection young, and would otherwise lock out everyone else. With none
// of either, the new one is closed. True when the new one may be served.
bool makeRoom(servingContexts& serving, std::size_t servingCount, const clientSlot& newcomer) {
  frontState& front = serving.front();
  if (!pastCap(front.open.load(), front.bounds.connections)) return true;
  bool evicted =
      serving.evictLeastHeard(servingCount, steadyClock::now() - front.bounds.heardRecently);
  if (!evicted) {
    if (const auto yielded = front.clients->yieldTo(newcomer)) {
      serving.evict(*yielded);
      evicted = true;
    }
  }
  if (const auto closed = front.crowded.note()) {
    log::linef(
        "http: at the limit of {} open connections; {} closed for room since the last such line",
        front.bounds.connections, *closed);
  }
  return evicted;
}

// Counts the new connection against its client address's share: past it, that address's
// connection that has waited longest is closed for it, whatever it is doing. Nothing when the
// newcomer is to be closed itself (every other connection of its address is being closed).
std::optional<clientSlot> admitClient(servingContexts& serving, const tcp::socket& socket,
                                      connectionRef ref) {
  frontState& front = serving.front();
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;  // gone already
  auto admitted = front.clients->admit(clientOf(peer.address()), ref);
  const bool refused = !admitted.evict && !admitted.slot.counted();
  if (admitted.evict) serving.evict(*admitted.evict);
  if (admitted.evict || refused) {
    if (const auto closed = front.greedy.note()) {
      log::linef(
          "http: a client at its share of {} connections; {} of its connections closed for room "
          "since the last such line",
          front.clients->connectionShare(), *closed);
    }
  }
  if (refused) return std::nullopt;
  return std::move(admitted.slot);
}

// Accepting waits, in short pauses, for the closes made for room to catch up (acceptWaits).
asio::awaitable<void> awaitRoom(frontState& front, const asio::any_io_executor& on) {
  constexpr int mostPauses = 10000;
  asio::steady_timer pause(on);
  for (int i = 0; i < mostPauses && acceptWaits(front.open.load(), front.bounds.connections); ++i) {
    pause.expires_after(100us);
    co_await pause.async_wait(tupled);
  }
}

connectionFailure causeOf(const error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::eof || ec == asio::error::not_connected ||
      ec == bhttp::error::end_of_stream) {
    return connectionFailure::peerGone;
  }
  if (ec == asio::error::operation_aborted) return connectionFailure::timedOut;
  return connectionFailure::unexpected;
}

struct failureSeen {
  connectionFailure why;
  std::string text;
};

failureSeen failureOf(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error& e) {
    return {causeOf(e.code()), e.what()};
  } catch (const std::exception& e) {
    return {connectionFailure::unexpected, e.what()};
  } catch (...) {
    return {connectionFailure::unexpected, "unknown exception"};
  }
}

// Sees how serving a connection ended: an error is counted, and an unexpected one logged.
void connectionEnded(frontState& front, const std::exception_ptr& thrown) {
  if (!thrown) return;
  const failureSeen seen = failureOf(thrown);
  front.watchers.connectionFailed(seen.why);
  if (seen.why != connectionFailure::unexpected) return;
  if (const auto count = front.failed.note()) {
    log::linef(
        "http: serving a connection failed: {}; {} connections ended on an unexpected error "
        "since the last such line",
        log::value(seen.text), *count);
  }
}

// Accepts on the listener's io_context and hands the connections to the serving contexts in
// turn.
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, const router& routes,
                                        std::string listenText, servingContexts& serving,
                                        std::size_t servingCount) {
  auto backoff = firstAcceptBackoff;
  for (std::size_t turn = 0;; ++turn) {
    const std::size_t at = serving.forTurn(turn, servingCount);
    const asio::any_io_executor servedOn = serving.context(at).get_executor();
    auto [acceptError, socket] = co_await acceptor.async_accept(servedOn, tupled);
    if (!acceptError) {
      backoff = firstAcceptBackoff;
      frontState& front = serving.front();
      openSlot slot(front);
      error_code ignored;
      const std::uint64_t id = ++front.lastId;
      auto client = admitClient(serving, socket, {.place = at, .id = id});
      if (!client || !makeRoom(serving, servingCount, *client)) {
        socket.close(ignored);
        continue;
      }
      co_await awaitRoom(front, acceptor.get_executor());
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(servedOn,
                     connection::serve(std::move(socket), routes, front, serving.place(at),
                                       std::move(slot), std::move(*client), id),
                     [&front = serving.front()](const std::exception_ptr& thrown) {
                       connectionEnded(front, thrown);
                     });
      continue;
    }
    std::string failure =
        fmt::format("accept tcp {}: accept4: {}", listenText, errnoText(acceptError));
    if (!transientAcceptError(acceptError)) co_return failure;
    log::linef("http: accept error: {}; retrying in {}ms", failure, backoff.count());
    asio::steady_timer pause(acceptor.get_executor(), backoff);
    co_await pause.async_wait(tupled);
    backoff = std::min(backoff * 2, lastAcceptBackoff);
  }
}

asio::awaitable<void> serveAlone(tcp::socket socket, const router& routes, limits bounds) {
  frontState front(bounds);
  servingPlace place;
  openSlot slot(front);
  co_await connection::serve(std::move(socket), routes, front, place, std::move(slot), clientSlot{},
                             1);
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const router& routes, limits bounds) {
  return serveAlone(std::move(socket), routes, bounds);
}

std::string_view nameOf(connectionFailure why) {
  return connectionFailureNames.at(static_cast<std::size_t>(why));
}

server::server(asio::io_context& io, const router& routes, limits bounds)
    : io_(io), routes_(routes), limits_(bounds) {}

std::expected<void, std::string> server::listen(std::string_view address) {
  const auto endpoint = resolveListen(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  const bool everyInterface = namesEveryInterface(address);
  auto opened = openAcceptor(io_, *endpoint, everyInterface);
  if (!opened) {
    const std::string shown = everyInterface ? std::string(address) : endpointText(*endpoint);
    return std::unexpected(fmt::format("listen tcp {}: {}", shown, opened.error()));
  }
  acceptor_.emplace(std::move(*opened));
  listenText_ = endpointText(acceptor_->local_endpoint());
  return {};
}

std::vector<std::string> server::untold() {
  frontState& front = asio::use_service<servingContexts>(io_).front();
  std::vector<std::string> out;
  const auto add = [&](log::throttled& which, std::string_view what) {
    if (const std::size_t n = which.untold(); n > 0) out.push_back(fmt::format("{} {}", n, what));
  };
  add(front.crowded, "connections closed for room");
  add(front.greedy, "connections of a client past its share closed");
  add(front.busy, "requests answered 503 busy");
  add(front.greedyBody, "requests of a client past its body share answered 503 busy");
  add(front.failed, "connections ended on an unexpected error");
  return out;
}

bool server::loopbackOnly() const {
  if (!acceptor_) return false;
  error_code ec;
  const auto at = acceptor_->local_endpoint(ec);
  return !ec && at.address().is_loopback();
}

std::uint16_t server::port() const {
  if (!acceptor_) return 0;
  error_code ec;
  return acceptor_->local_endpoint(ec).port();
}

std::string server::run(unsigned threads) {
  if (!acceptor_) return "http: server is not listening";
  auto& contexts = asio::use_service<servingContexts>(io_);
  const auto serving = contexts.take(std::max(1U, threads));
  if (!serving) return serving.error();
  contexts.front().configure(limits_);
  contexts.front().watchers = observer_;
  for (std::size_t i = 0; i < serving->size(); ++i) {
    asio::co_spawn(contexts.context(i), watch(contexts.place(i), sweepInterval(limits_)),
                   asio::detached);
  }
  std::string failure;
  asio::co_spawn(io_, acceptLoop(*acceptor_, routes_, listenText_, contexts, serving->size()),
                 [this, &failure](std::exception_ptr thrown, std::string text) {
                   // A stop closed the listener: serving ends once the connections have.
                   if (stopping_) return;
                   failure = thrown ? "http: accept loop failed" : std::move(text);
                   io_.stop();
                 });
  {
    std::vector<joiningThread> servers;
    for (asio::io_context* context : *serving) {
      servers.emplace_back([context] {
        const auto keepRunning = asio::make_work_guard(*context);
        context->run();
      });
    }
    // This thread only accepts; serving ends when accepting does, or once a stop is done.
    servingCount_ = serving->size();
    io_.run();
    for (asio::io_context* context : *serving) context->stop();
  }
  return failure;
}

void server::shutdown(std::chrono::milliseconds patience) {
  asio::post(io_, [this, patience] {
    if (stopping_.exchange(true)) return;
    error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    auto& serving = asio::use_service<servingContexts>(io_);
    frontState& front = serving.front();
    front.allClosed = [this] { asio::post(io_, [this] { io_.stop(); }); };
    front.closing = true;
    if (front.open.load() == 0) {
      io_.stop();
      return;
    }
    for (std::size_t i = 0; i < servingCount_; ++i) {
      asio::post(serving.context(i), [place = &serving.place(i)] { place->closeWaiting(); });
    }
    drain_.emplace(io_, patience);
    drain_->async_wait([this, &serving](const error_code& ec) {
      if (ec) return;
      for (std::size_t i = 0; i < servingCount_; ++i) {
        asio::post(serving.context(i), [place = &serving.place(i)] { place->closeAll(); });
      }
      // Closed connections end at their next turn; none is waited for longer than this.
      drain_->expires_after(std::chrono::seconds(1));
      drain_->async_wait([this](const error_code& late) {
        if (!late) io_.stop();
      });
    });
  });
}

}  // namespace tarnwick::http
