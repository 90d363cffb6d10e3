#include "cmd/tarnwick/bridge.hpp"

#include <fmt/format.h>

#include "glpi/steps.hpp"
#include "lib/keylocks.hpp"
#include "lib/log.hpp"
#include "lib/offload.hpp"
#include "stores/statesetting.hpp"

namespace tarnwick {

namespace {

std::string monitors(std::size_t count) {
  return fmt::format("{} monitor{}", count, count == 1 ? "" : "s");
}

// How long ending the GLPI session may take at a stop.
constexpr auto sessionEndLimit = std::chrono::seconds(1);
// How long after the GLPI work's limit the last writes may take at a stop.
constexpr auto commitsAfterWork = std::chrono::milliseconds(1500);

bookObserver observing(bridgeMetrics& metrics) {
  return {
      .committed = [&metrics](double seconds, bool failed) { metrics.committed(seconds, failed); },
      .ended =
          [&metrics](stepVerdict::what outcome) {
            if (outcome == stepVerdict::what::givenUp || outcome == stepVerdict::what::dropped) {
              metrics.workGivenUp();
            }
            if (outcome == stepVerdict::what::refused) metrics.workRefused();
          },
      .outOfOrder = [&metrics] { metrics.eventOutOfOrder(); }};
}

}  // namespace

bridge::bridge(settings given, recordStore store)
    : settings_(std::move(given)),
      store_(std::move(store)),
      book_(store_, settings_.retries, observing(metrics_)) {
  glpiSessionHooks told;
  told.request = [this](glpiOperation operation, long status, double seconds) {
    metrics_.glpiRequest(operation, status, seconds);
  };
  told.opened = [this] { metrics_.sessionOpened(); };
  for (std::size_t i = 0; i < settings_.glpiSessions; ++i) {
    auto& session = glpiSessions_.emplace_back(std::make_unique<glpiSession>(
        settings_.glpi.url, settings_.glpi.appToken, settings_.glpi.userToken,
        glpiClientOptions(settings_.glpi.insecure), told));
    glpiTickets_.push_back(
        std::make_unique<glpiTickets>(*session, [this] { metrics_.severalOpenTickets(); }));
  }
}

void bridge::abortGlpiFrom(std::chrono::steady_clock::time_point deadline) {
  for (auto& session : glpiSessions_) session->abortFrom(deadline);
}

std::expected<std::unique_ptr<bridge>, std::string> bridge::open(settings given) {
  auto store =
      recordStore::open(given.state, {.passwordFile = given.statePasswordFile, .instance = {}});
  if (!store) return std::unexpected(store.error());
  std::unique_ptr<bridge> b(new bridge(std::move(given), std::move(*store)));
  auto pending = b->book_.load();
  if (!pending) return std::unexpected(pending.error());
  b->takenUp_ = *pending;
  return b;
}

bridge::~bridge() {
  if (!workers_.empty()) {
    abortGlpiFrom(std::chrono::steady_clock::now());
    book_.beginStop();
    workers_.clear();
    leaser_ = {};
    book_.finishStop();
  }
  committer_ = {};
  probes_.join();
}

void bridge::start() {
  if (takenUp_ > 0) {
    log::linef("taking up work left for {} in {}", monitors(takenUp_),
               log::value(shownState(settings_.state)));
  }
  committer_ = std::jthread([this] { book_.runCommits(); });
  if (book_.shared()) leaser_ = std::jthread([this] { book_.runLeases(); });
  // GLPI serves one session's requests one at a time: a worker for each session. The book hands
  // a monitor's steps to one worker at a time, so they stay in order.
  for (std::size_t i = 0; i < glpiSessions_.size(); ++i) {
    workers_.emplace_back([this, i] { work(i); });
  }
}

void bridge::work(std::size_t worker) {
  ticketDesk& tickets = *glpiTickets_[worker];
  for (auto job = book_.take(worker); job;) {
    auto next = book_.finishAndGoOn(*job, perform(tickets, *job), worker);
    job = next ? std::move(next) : book_.take(worker);
  }
}

stepResult bridge::perform(ticketDesk& tickets, const workJob& job) {
  // Monitors whose titles are the same once cut to what GLPI keeps share a ticket: their steps
  // wait for each other, or two sessions would each search, find none, and open one.
  const kumaWebhook& titled = job.step == workStep::recover && job.record.recovery
                                  ? job.record.recovery->up
                                  : job.record.last;
  const keyLocks::held sameTitle(titlesInWork_, settings_.rules.titleFor(titled));
  const stepContext at{.tickets = tickets,
                       .book = book_,
                       .metrics = metrics_,
                       .rules = settings_.rules,
                       .onUp = settings_.onUp,
                       .reopenWithin = settings_.reopenWithin};
  return job.step == workStep::recover ? recover(at, job) : openTicket(at, job);
}

http::asio::awaitable<http::response> bridge::readiness() {
  // Asking GLPI and writing to the store block: never on an io thread, never behind a worker.
  auto ask = [this]() -> std::expected<void, std::string> {
    if (auto stored = book_.storeReady(); !stored) return std::unexpected(stored.error());
    if (auto ready = glpiSessions_.front()->ready(); !ready) {
      return std::unexpected("glpi: " + ready.error());
    }
    return {};
  };
  const std::expected<void, std::string> ready =
      co_await offload(probes_.get_executor(), std::move(ask));
  if (ready) co_return http::emptyReply(http::bhttp::status::ok);
  co_return http::textError(http::bhttp::status::service_unavailable, ready.error());
}

std::string bridge::metricsText() {
  const bookSummary s = book_.summary();
  metrics_.records(s.backlog, static_cast<double>(s.oldestPending.count()), s.remembered,
                   s.recovering);
  return metrics_.exposition();
}

void bridge::beginStop(std::chrono::steady_clock::time_point workDeadline) {
  abortGlpiFrom(workDeadline);
  book_.beginStop(workDeadline);
  stopDeadline_ = workDeadline + commitsAfterWork;
}

bridge::stopOutcome bridge::finishStop(std::string_view reason) {
  workers_.clear();  // joins them: their GLPI calls are cut short by now
  leaser_ = {};
  const std::size_t left = book_.finishStop();
  if (!book_.commitsEnded(std::max(stopDeadline_, std::chrono::steady_clock::now()))) {
    return {.line = fmt::format("tarnwick stopped on {}, but a write to {} did not end in time: "
                                "{} not written (the disk does not answer)",
                                reason, log::value(settings_.state), monitors(book_.unwritten())),
            .written = false};
  }
  committer_ = {};
  // Every session is ended within the one limit.
  abortGlpiFrom(std::chrono::steady_clock::now() + sessionEndLimit);
  for (auto& session : glpiSessions_) session->endSession();
  probes_.join();
  std::string line = fmt::format("tarnwick stopped on {}", reason);
  if (const std::size_t refused = refusedWhileStopping_.load(); refused > 0) {
    line += fmt::format(", {} webhooks answered 503", refused);
  }
  if (left > 0) {
    line += book_.durable()
                ? fmt::format(", work left for {} kept in {}", monitors(left),
                              log::value(shownState(settings_.state)))
                : fmt::format(", work left for {} lost (no BRIDGE_STATE)", monitors(left));
  }
  return {.line = std::move(line), .written = true};
}

}  // namespace tarnwick
