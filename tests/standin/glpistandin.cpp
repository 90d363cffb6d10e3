// The stand-in's server: a thread per connection with synchronous Beast I/O, scripted faults
// applied between reading a request and answering it, and every request recorded as received.

#include "tests/standin/glpistandin.hpp"

#include <sys/socket.h>
#include <zlib.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tests/standin/formquery.hpp"
#include "tests/standin/glpiapi.hpp"
#include "tests/standin/selfsigned.hpp"

namespace tarnwick::standin {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// 16 << 20 is 16,777,216 bytes. A larger body makes the read in converse fail, which closes the
// connection without a reply.
constexpr std::size_t bodyLimit = 16 << 20;
constexpr std::string_view controlPrefix = "/_standin/";
// Keeps a lasting accept failure, such as running out of descriptors, from turning acceptLoop into
// a busy loop.
constexpr auto acceptRetry = std::chrono::milliseconds(10);

// A queue entry: the fault and how many more requests it applies to. script() queues only positive
// counts, and nextFault() removes the entry with its last use.
struct scriptedFault {
  fault what;
  int remaining = 0;
};

// A connection's worker and the socket the stop shuts down to wake it.
struct connectionSlot {
  std::thread worker;
  int socket = -1;  // -1 once the worker has let go of it
  // Set under the mutex by the worker's last locked step, after which reapFinished() may join it.
  bool finished = false;
};

// Runs in the initializer of the first member, so a bad version throws before a port is bound or a
// thread started.
options checkedOptions(options o) {
  if (o.version != 10 && o.version != 11) {
    throw std::invalid_argument("glpi stand-in: GLPI version " + std::to_string(o.version) +
                                " is not 10 or 11");
  }
  return o;
}

// Port 0 lets the system choose a free port, which callers read back from local_endpoint(). Each
// step runs only if the one before succeeded, so the exception names the first failure.
tcp::acceptor loopbackAcceptor(asio::io_context& io, std::uint16_t port) {
  error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(at.protocol(), ec);
  // Has to come before bind. It lets a fixed port be bound again while old connections on it are
  // still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("glpi stand-in: listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             ec.message());
  }
  return acceptor;
}

std::unique_ptr<ssl::context> tlsContext(const selfSigned& identity) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  error_code ec;
  context->use_certificate(asio::buffer(identity.certificatePem), ssl::context::pem, ec);
  if (!ec) context->use_private_key(asio::buffer(identity.privateKeyPem), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("glpi stand-in: TLS setup: " + ec.message());
  return context;
}

// Releases zlib's stream state on every path.
struct deflater {
  z_stream stream{};
  bool ready = false;
  deflater() {
    // 15 is zlib's largest window; adding 16 asks for a gzip header and trailer instead of the
    // zlib ones, to match "Content-Encoding: gzip".
    ready = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                         Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~deflater() {
    if (ready) deflateEnd(&stream);
  }
  // A copy would call deflateEnd on the same zlib state a second time.
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
};

std::string gzipped(const std::string& data) {
  deflater z;
  if (!z.ready) return data;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
  // complete; the string is then cut to the bytes written.
  std::string out(deflateBound(&z.stream, data.size()), '\0');
  // zlib declares next_in without const by default, but deflate only reads from it.
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.stream.avail_in = static_cast<uInt>(data.size());
  z.stream.next_out = reinterpret_cast<Bytef*>(out.data());
  z.stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z.stream, Z_FINISH) != Z_STREAM_END) return data;
  out.resize(z.stream.total_out);
  return out;
}

// Copies everything into strings of its own, because the request belongs to a parser that
// converse() drops after the exchange.
recordedRequest recorded(const request& req, std::uint64_t connection) {
  recordedRequest r;
  r.connection = connection;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

// To be called only when answersItself() is true. If several kinds are set, status wins over the
// redirect and the redirect over the rejected session, which is the fall-through case.
response faultReply(const fault& f) {
  if (f.status != 0) {
    response res = glpiReply(bhttp::status::ok, f.body);
    res.result(static_cast<unsigned>(f.status));
    return res;
  }
  if (f.redirectStatus != 0) {
    response res = glpiReply(bhttp::status::ok, "");
    res.result(static_cast<unsigned>(f.redirectStatus));
    res.set(bhttp::field::location, f.redirectTo);
    return res;
  }
  return glpiReply(bhttp::status::unauthorized,
                   R"(["ERROR_SESSION_TOKEN_INVALID","session_token seems invalid"])");
}

// True for faults whose reply replaces GLPI's. Delay, gzip and partial alone leave it false, so
// the API still answers. A kind added here needs its own branch in faultReply(), or it would be
// answered as a rejected session.
bool answersItself(const fault& f) {
  return f.status != 0 || f.redirectStatus != 0 || f.rejectSession;
}

}  // namespace

std::optional<std::string> recordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (caselessEqual(key, name)) return value;
  }
  return std::nullopt;
}

struct glpiStandin::state {
  explicit state(options o);

  // One request in the count of those a fault's delay holds, while this lives.
  struct heldRequest {
    explicit heldRequest(state& s) : owner(s) {
      const std::lock_guard lock(owner.mutex);
      ++owner.held;
    }
    ~heldRequest() {
      const std::lock_guard lock(owner.mutex);
      --owner.held;
    }
    heldRequest(const heldRequest&) = delete;
    heldRequest& operator=(const heldRequest&) = delete;
    state& owner;
  };

  void stop();

  void acceptLoop();
  void serve(connectionSlot& slot, std::uint64_t id, tcp::socket socket);
  template <class Stream>
  void converse(Stream& stream, std::uint64_t id);
  // False when the connection is to be closed.
  template <class Stream>
  bool exchange(Stream& stream, const request& req, std::uint64_t id);
  // Recorded, then bent by the next fault and delayed by the latency; nothing when the
  // connection is to be closed without an answer.
  std::optional<response> apiAnswer(const request& req, std::uint64_t id);
  void releaseSlot(connectionSlot& slot);
  std::optional<fault> nextFault(const request& req);
  bool pause(std::chrono::milliseconds length);  // false when stopping
  void waitForStop();
  void reapFinished();
  response control(const request& req);

  options opts;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string baseURL;
  glpiApi api;
  std::unique_ptr<pemFile> certificate;
  std::unique_ptr<ssl::context> tls;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::deque<scriptedFault> faults;
  std::chrono::milliseconds latency;
  std::vector<recordedRequest> requests;
  std::size_t held = 0;
  // Goes on counting when clearRequests() empties the list above, so the two may differ.
  std::uint64_t requestsSeen = 0;
  std::uint64_t connections = 0;
  // A list, because each worker keeps a reference to its slot while others are added and erased
  // around it.
  std::list<connectionSlot> slots;
  std::thread acceptorThread;
};

// The order of the members matters. The acceptor is bound first, because with port 0 the real port
// is known only then; baseURL is built from that port, and api is given baseURL.
glpiStandin::state::state(options o)
    : opts(checkedOptions(std::move(o))),
      acceptor(loopbackAcceptor(io, opts.port)),
      baseURL(std::string(opts.tls ? "https" : "http") +
              "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/apirest.php"),
      api(apiSettings{opts.appToken, opts.userToken, baseURL, glpiRelease{opts.version}}),
      latency(opts.latency) {
  if (opts.tls) {
    const auto identity =
        makeSelfSigned(opts.certificateForLocalhostOnly ? "DNS:localhost" : localhostAndLoopback);
    if (!identity) throw std::runtime_error("glpi stand-in: " + identity.error());
    // Only the certificate goes to a file, for clients to verify the server with; the key is
    // handed to tlsContext() from memory.
    auto file = pemFile::write(identity->certificatePem);
    if (!file) throw std::runtime_error("glpi stand-in: " + file.error());
    certificate = std::move(*file);
    tls = tlsContext(*identity);
  }
  // Last, so that the thread finds tls in place and no later step can throw while it runs.
  acceptorThread = std::thread([this] { acceptLoop(); });
}

// To be called once, since a second join would throw. It sets the flag, wakes whatever blocks on a
// socket or on wake, and then joins the acceptor before the workers, so that no slot can be added
// once the list is taken.
void glpiStandin::state::stop() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    for (const connectionSlot& slot : slots) {
      // A shutdown makes a blocked read or write return while the descriptor stays the worker's to
      // close. Slots at -1 have already let go of theirs.
      if (slot.socket >= 0) ::shutdown(slot.socket, SHUT_RDWR);
    }
  }
  wake.notify_all();
  // Wakes the blocked accept (Linux answers it with EINVAL).
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  acceptorThread.join();
  std::list<connectionSlot> remaining;
  {
    std::lock_guard lock(mutex);
    remaining.swap(slots);  // nodes move, so the workers' references stay valid
  }
  // Joined without the mutex, because each worker still needs it in releaseSlot().
  for (connectionSlot& slot : remaining) slot.worker.join();
}

void glpiStandin::state::acceptLoop() {
  for (;;) {
    tcp::socket socket(io);
    error_code ec;
    acceptor.accept(socket, ec);
    // A connection reset before it was accepted, or out of descriptors: try again shortly.
    if (ec && !pause(acceptRetry)) return;
    if (ec) continue;
    // Held until the worker is stored in its slot. A very short connection therefore cannot mark
    // itself finished before slot.worker is set, and stop() sees either a complete slot or none.
    std::lock_guard lock(mutex);
    // The connection came in while stop() was running. stop() has already gone through the slots,
    // so nothing would wake a worker started now; returning closes the socket.
    if (stopping) return;
    // Finished threads are collected here, at the next connection, or else by stop().
    reapFinished();
    const std::uint64_t id = ++connections;
    connectionSlot& slot = slots.emplace_back();
    // Read before the socket is moved into the lambda below, which leaves it without a descriptor.
    slot.socket = socket.native_handle();
    slot.worker = std::thread(
        [this, &slot, id, s = std::move(socket)]() mutable { serve(slot, id, std::move(s)); });
  }
}

// The caller holds the mutex. Joining under it cannot deadlock: a worker sets finished in
// releaseSlot() and takes no lock after that, so only closing its socket is left to wait for.
void glpiStandin::state::reapFinished() {
  for (auto it = slots.begin(); it != slots.end();) {
    if (it->finished) {
      it->worker.join();
      it = slots.erase(it);
    } else {
      ++it;
    }
  }
}

// The worker's whole life. A failed handshake skips the conversation but still releases the slot,
// or the thread would not be reaped before the stop.
void glpiStandin::state::serve(connectionSlot& slot, std::uint64_t id, tcp::socket socket) {
  error_code ec;
  if (tls) {
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    stream.handshake(ssl::stream_base::server, ec);
    if (!ec) converse(stream, id);
    releaseSlot(slot);
    stream.next_layer().close(ec);
  } else {
    converse(socket, id);
    releaseSlot(slot);
    socket.close(ec);
  }
}

// Before the socket closes, so that a stop never shuts down a descriptor reused meanwhile.
void glpiStandin::state::releaseSlot(connectionSlot& slot) {
  std::lock_guard lock(mutex);
  slot.socket = -1;
  slot.finished = true;
}

template <class Stream>
void glpiStandin::state::converse(Stream& stream, std::uint64_t id) {
  // Outlives the single request: bytes read beyond one request's end stay here for the next
  // parser, as happens with pipelining.
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(bodyLimit);
    error_code ec;
    // The header is read on its own so that a client sending "Expect: 100-continue" gets its
    // go-ahead before the body is read. Reading the whole message at once would leave both sides
    // waiting. An error here also covers the client simply closing the connection.
    bhttp::read_header(stream, buffer, parser, ec);
    if (ec) return;
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> goOn{bhttp::status::continue_, 11};
      bhttp::write(stream, goOn, ec);
    }
    bhttp::read(stream, buffer, parser, ec);
    if (ec || !exchange(stream, parser.get(), id)) return;
  }
}

template <class Stream>
bool glpiStandin::state::exchange(Stream& stream, const request& req, std::uint64_t id) {
  // With controlApi off, a path under /_standin/ is treated like any other API request: recorded,
  // and subject to faults.
  const bool forControl = opts.controlApi && req.target().starts_with(controlPrefix);
  std::optional<response> res = forControl ? control(req) : apiAnswer(req, id);
  if (!res) return false;
  res->version(req.version());
  res->keep_alive(req.keep_alive());
  // Sets Content-Length, so it has to follow every change to the body, gzip included.
  res->prepare_payload();
  error_code ec;
  bhttp::write(stream, *res, ec);
  return !ec && res->keep_alive();
}

std::optional<response> glpiStandin::state::apiAnswer(const request& req, std::uint64_t id) {
  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(mutex);
    requests.push_back(recorded(req, id));
    ++requestsSeen;
    wait = latency;
  }
  const std::optional<fault> f = nextFault(req);
  std::optional<response> done;
  if (f && f->statusLost) {
    done = api.answerLosingStatus(req, f->body);
  } else if (f && f->handled) {
    done = api.answer(req, f->partial);
  }
  // Counted from before its delay until it has taken effect, however the answer then goes.
  std::optional<heldRequest> holding;
  if (f && f->delay.count() > 0) holding.emplace(*this);
  if (holding && !pause(f->delay)) return std::nullopt;
  if (f && f->hang) {
    waitForStop();
    return std::nullopt;
  }
  if (f && f->drop) return std::nullopt;
  response res = f && answersItself(*f) ? faultReply(*f)
                 : done                 ? std::move(*done)
                                        : api.answer(req, f && f->partial);
  holding.reset();
  if (!pause(wait)) return std::nullopt;
  if (f && f->gzip) {
    res.body() = gzipped(res.body());
    res.set(bhttp::field::content_encoding, "gzip");
  }
  return res;
}

// The tickets as a person reads them, for the demo.
response ticketListing(const glpiApi& api) {
  // Indexed by the status itself, hence the unused entry at 0; a status outside 1 to 6 prints as
  // "?".
  constexpr std::string_view statusNames[] = {
      "", "new", "processing (assigned)", "processing (planned)", "pending", "solved", "closed"};
  constexpr std::string_view actorRoles[] = {"?", "Requester", "Assigned to", "Observer"};
  const auto notes = api.followups();
  std::string out;
  for (const ticket& t : api.tickets()) {
    const auto status = t.status >= 1 && t.status <= 6 ? statusNames[t.status] : "?";
    out += fmt::format("Ticket {}: {}\nStatus: {} ({})\nType: {}\n", t.id, t.name, t.status, status,
                       t.type == 1 ? "incident" : "request");
    out += fmt::format("Entity: {}, category: {}, urgency: {}, impact: {}, request type: {}\n",
                       t.entityId, t.categoryId, t.urgency, t.impact, t.requestTypeId);
    for (const actor& a : t.actors) {
      out += fmt::format("{}: {} {}\n", actorRoles[a.type >= 1 && a.type <= 3 ? a.type : 0],
                         a.itemtype, a.id);
    }
    out += "Content:\n";
    // Prefixes each line: "a\nb" prints as two lines, and a newline at the very end adds no empty
    // one. Empty content prints nothing below the heading.
    for (std::string_view rest = t.content; !rest.empty();) {
      const auto cut = rest.find('\n');
      out += fmt::format("  | {}\n", rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    for (const followup& f : notes) {
      if (f.ticketId == t.id) out += fmt::format("Follow-up {}: {}\n", f.id, f.content);
    }
    out += "\n";
  }
  response reply{bhttp::status::ok, 11};
  reply.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  reply.body() = std::move(out);
  reply.prepare_payload();
  return reply;
}

// POST /_standin/ticket-status?id=N&status=S: a technician changing a ticket in GLPI.
response ticketStatus(glpiApi& api, const formFields& query) {
  long long id = 0;
  long long wanted = 0;
  const auto number = [&query](std::string_view name, long long& value) {
    const std::string text = fieldValue(query, name).value_or("");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be the number: "5x" stops early at 'x', an empty or missing value
    // fails, and one too large for long long sets ec.
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
  };
  if (!number("id", id) || !number("status", wanted)) {
    return glpiReply(bhttp::status::bad_request, R"({"error":"id=N&status=S wanted"})");
  }
  if (!api.setTicketStatus(id, wanted)) {
    return glpiReply(bhttp::status::not_found, R"({"error":"no such ticket or status"})");
  }
  return glpiReply(bhttp::status::ok, "{}");
}

// POST /_standin/items with {"itemtype":"Group","fields":{"name":"ops"}}: an administrator
// making an item in GLPI's pages.
response addItemRoute(glpiApi& api, std::string_view body) {
  boost::system::error_code ec;
  const json::value parsed = json::parse(body, ec);
  // From here each pointer is null if the one before it was, so the single check below covers
  // broken JSON, a body that is no object, missing members and an itemtype that is not text.
  const json::object* sent = ec ? nullptr : parsed.if_object();
  const json::value* named = sent != nullptr ? sent->if_contains("itemtype") : nullptr;
  const json::string* itemtype = named != nullptr ? named->if_string() : nullptr;
  const json::value* given = sent != nullptr ? sent->if_contains("fields") : nullptr;
  if (itemtype == nullptr || given == nullptr || !given->is_object()) {
    return glpiReply(bhttp::status::bad_request,
                     R"({"error":"an object with an itemtype and its fields wanted"})");
  }
  itemFields fields;
  for (const auto& [name, value] : given->get_object()) {
    // The parser yields int64 only for whole numbers in that range. 1.5, 1e3, booleans, arrays and
    // larger integers end in the 400 below, before addItem() is called, so nothing is half made.
    if (value.is_int64()) {
      fields.emplace(std::string(name), value.get_int64());
    } else if (value.is_string()) {
      fields.emplace(std::string(name), std::string(value.get_string()));
    } else if (value.is_null()) {
      fields.emplace(std::string(name), nullptr);
    } else {
      return glpiReply(bhttp::status::bad_request,
                       R"({"error":"fields take whole numbers, texts or null"})");
    }
  }
  const auto id = api.addItem(*itemtype, fields);
  if (!id) {
    return glpiReply(bhttp::status::bad_request,
                     json::serialize(json::object{{"error", id.error()}}));
  }
  return glpiReply(bhttp::status::ok, json::serialize(json::object{{"id", *id}}));
}

// notes holds the follow-ups of all tickets, fetched once by the caller; this picks out the
// ticket's own and keeps their order.
json::object ticketJson(const ticket& t, const std::vector<followup>& notes) {
  json::array texts;
  for (const followup& f : notes) {
    if (f.ticketId == t.id) texts.push_back(json::string(f.content));
  }
  json::array actors;
  for (const actor& a : t.actors) {
    actors.push_back(json::object{{"itemtype", a.itemtype}, {"id", a.id}, {"type", a.type}});
  }
  return json::object{{"id", t.id},
                      {"name", t.name},
                      {"content", t.content},
                      {"status", t.status},
                      {"entities_id", t.entityId},
                      {"itilcategories_id", t.categoryId},
                      {"urgency", t.urgency},
                      {"impact", t.impact},
                      {"requesttypes_id", t.requestTypeId},
                      {"actors", std::move(actors)},
                      {"followups", std::move(texts)}};
}

std::optional<fault> glpiStandin::state::nextFault(const request& req) {
  std::lock_guard lock(mutex);
  if (faults.empty()) return std::nullopt;
  const std::string& onlyFor = faults.front().what.onlyFor;
  if (!onlyFor.empty() &&
      !(std::string(req.method_string()) + " " + std::string(req.target())).contains(onlyFor)) {
    return std::nullopt;
  }
  fault f = faults.front().what;
  if (--faults.front().remaining <= 0) faults.pop_front();
  return f;
}

// The mutex is released during the wait, so other threads go on. A zero length returns at once and
// still reports a stop.
bool glpiStandin::state::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, length, [this] { return stopping; });
}

void glpiStandin::state::waitForStop() {
  std::unique_lock lock(mutex);
  wake.wait(lock, [this] { return stopping; });
}

response glpiStandin::state::control(const request& req) {
  const targetParts parts = splitTarget(req.target());
  // Method and path without the query, as in "POST /_standin/latency", so a known path with the
  // wrong method ends in the 404.
  const auto route = std::string(req.method_string()) + " " + std::string(parts.path);
  if (route == "GET /_standin/tickets") {
    const auto notes = api.followups();
    json::array out;
    for (const ticket& t : api.tickets()) out.push_back(ticketJson(t, notes));
    return glpiReply(bhttp::status::ok, json::serialize(out));
  }
  if (route == "GET /_standin/tickets.txt") return ticketListing(api);
  if (route == "POST /_standin/database-down" || route == "POST /_standin/database-up") {
    api.setDatabaseDown(route.ends_with("down"));
    return glpiReply(bhttp::status::ok, "{}");
  }
  if (route == "POST /_standin/ticket-status") return ticketStatus(api, parseQuery(parts.query));
  if (route == "POST /_standin/items") return addItemRoute(api, req.body());
  // Needed by the stats and latency routes below, which use guarded fields. The routes above work
  // on api alone and run without it.
  std::lock_guard lock(mutex);
  if (route == "GET /_standin/stats") {
    return glpiReply(bhttp::status::ok, json::serialize(json::object{{"connections", connections},
                                                                     {"requests", requestsSeen},
                                                                     {"version", opts.version}}));
  }
  if (route == "POST /_standin/latency") {
    const std::string ms = fieldValue(parseQuery(parts.query), "ms").value_or("");
    long long value = 0;
    const auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    // Takes only a whole, non-negative number: "250" passes, while "", "250ms" and "-1" are
    // refused and leave the latency as it was.
    if (ms.empty() || ec != std::errc{} || end != ms.data() + ms.size() || value < 0) {
      return glpiReply(bhttp::status::bad_request, R"({"error":"ms=N wanted"})");
    }
    latency = std::chrono::milliseconds(value);
    return glpiReply(bhttp::status::ok,
                     json::serialize(json::object{{"latency_ms", latency.count()}}));
  }
  if (route == "POST /_standin/forget-sessions") {
    api.forgetSessions();
    return glpiReply(bhttp::status::ok, "{}");
  }
  return glpiReply(bhttp::status::not_found, R"({"error":"no such control route"})");
}

glpiStandin::glpiStandin(options opts) : state_(std::make_unique<state>(std::move(opts))) {}

// The threads use *state_, so they must be joined before it is destroyed; destroying a thread that
// is still joinable would end the program.
glpiStandin::~glpiStandin() {
  state_->stop();
}

std::uint16_t glpiStandin::port() const {
  // Asked of the listener, since opts.port may be 0.
  return state_->acceptor.local_endpoint().port();
}

std::string glpiStandin::baseURL() const {
  return state_->baseURL;
}

std::string glpiStandin::certificateFile() const {
  return state_->certificate ? state_->certificate->path() : std::string();
}

void glpiStandin::script(fault f, int count) {
  // A count of zero or less queues nothing; nextFault() would otherwise still apply such an entry
  // once.
  if (count <= 0) return;
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({std::move(f), count});
}

void glpiStandin::forgetSessions() {
  state_->api.forgetSessions();
}

void glpiStandin::setLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(state_->mutex);
  state_->latency = latency;
}

void glpiStandin::upgradeTo11() {
  state_->api.upgradeTo11();
}

void glpiStandin::setDatabaseDown(bool down) {
  state_->api.setDatabaseDown(down);
}

std::int64_t glpiStandin::addTicket(std::string name, std::string content, std::int64_t status) {
  const auto id = state_->api.addTicket(name, content, status);
  if (!id) {
    throw std::invalid_argument("glpi stand-in: GLPI 11 refuses a title over 255 characters");
  }
  return *id;
}

std::int64_t glpiStandin::addItem(std::string itemtype, itemFields fields) {
  auto id = state_->api.addItem(itemtype, fields);
  if (!id) throw std::invalid_argument("glpi stand-in: " + id.error());
  return *id;
}

bool glpiStandin::setTicketStatus(std::int64_t id, std::int64_t status) {
  return state_->api.setTicketStatus(id, status);
}

bool glpiStandin::trashTicket(std::int64_t id) {
  return state_->api.trashTicket(id);
}

bool glpiStandin::renameTicket(std::int64_t id, std::string_view name) {
  return state_->api.renameTicket(id, name);
}

std::vector<ticket> glpiStandin::tickets() const {
  return state_->api.tickets();
}

std::vector<followup> glpiStandin::followups() const {
  return state_->api.followups();
}

std::vector<followup> glpiStandin::followupsOf(std::int64_t ticketId) const {
  std::vector<followup> out = state_->api.followups();
  // Filters a list of its own and keeps the order; a ticket without follow-ups, or an unknown one,
  // gives an empty list.
  std::erase_if(out, [ticketId](const followup& f) { return f.ticketId != ticketId; });
  return out;
}

// Returns a copy made under the lock, so the caller can read it while workers go on recording.
std::vector<recordedRequest> glpiStandin::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t glpiStandin::heldRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

void glpiStandin::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

// Counted on accept, so a connection whose TLS handshake fails or that never sends a request is
// included.
std::uint64_t glpiStandin::connectionsAccepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace tarnwick::standin
