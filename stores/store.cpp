// The record store's face, which forwards to the backend the setting chose, one call at a time,
// and the backend that keeps nothing (the record book then holds every record).

#include "core/store.hpp"

#include <random>

#include <fmt/format.h>

#include "lib/locks.hpp"
#include "stores/statesetting.hpp"
#include "stores/storebackend.hpp"

namespace tarnwick {

namespace {

// Keeps nothing: the record book holds every record, and its one instance every lease.
class memoryStore final : public storeBackend {
 public:
  bool durable() const override { return false; }
  bool shared() const override { return false; }
  std::expected<std::vector<monitorRecord>, std::string> loadAll() override { return {}; }
  std::expected<void, std::string> write(const std::vector<recordWrite>&) override { return {}; }
  std::expected<void, std::string> probe() override { return {}; }
  std::expected<std::vector<monitorRecord>, std::string> leaseDue(const leaseRequest&) override {
    return {};
  }
  std::expected<std::vector<std::string>, std::string> renewLeases(const std::vector<std::string>&,
                                                                   std::chrono::milliseconds,
                                                                   wallClock::time_point) override {
    return {};
  }
  std::expected<void, std::string> release(const std::string&) override { return {}; }
  std::expected<std::optional<monitorRecord>, std::string> read(const std::string&) override {
    return std::nullopt;
  }
  std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                   const recordChange& change,
                                                   wallClock::time_point) override {
    monitorRecord r = freshRecord(monitor);
    change(r);
    return r;
  }
  std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds) override {
    return update(monitor, change, now);
  }
};

std::string randomInstance() {
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::random_device entropy;
  return fmt::format("{}:{}:{:08x}", host.data(), ::getpid(), entropy());
}

}  // namespace

std::unique_ptr<storeBackend> memoryBackend() {
  return std::make_unique<memoryStore>();
}

struct recordStore::guarded {
  // Constant after construction.
  std::string instance;
  bool durable = false;
  bool shared = false;

  // The backend is called by one thread at a time.
  checkedMutex mu;
  std::unique_ptr<storeBackend> backend PT_GUARDED_BY(mu);
};

recordStore::recordStore(std::unique_ptr<storeBackend> backend, std::string instance)
    : state_(std::make_unique<guarded>()) {
  state_->durable = backend->durable();
  state_->shared = backend->shared();
  state_->backend = std::move(backend);
  state_->instance = std::move(instance);
}
recordStore::recordStore(recordStore&&) noexcept = default;
recordStore& recordStore::operator=(recordStore&&) noexcept = default;
recordStore::~recordStore() = default;

std::expected<recordStore, std::string> recordStore::open(const std::string& setting,
                                                          storeOptions options) {
  if (options.instance.empty()) options.instance = randomInstance();
  const auto state = stateSettingOf(setting);
  if (!state) return std::unexpected(state.error());
  auto backend = state->kind == stateKind::memory    ? memoryBackend()
                 : state->kind == stateKind::mariadb ? mariadbBackend(state->value, options)
                                                     : sqliteBackend(state->value);
  if (!backend) return std::unexpected(backend.error());
  return recordStore(std::move(*backend), std::move(options.instance));
}

recordStore recordStore::over(std::unique_ptr<storeBackend> backend, std::string instance) {
  if (instance.empty()) instance = randomInstance();
  return recordStore(std::move(backend), std::move(instance));
}

bool recordStore::durable() const {
  return state_->durable;
}

bool recordStore::shared() const {
  return state_->shared;
}

bool recordStore::fileGone() const {
  const heldLock lock(state_->mu);
  return state_->backend->fileGone();
}

bool recordStore::takeMadeAnew() {
  const heldLock lock(state_->mu);
  return state_->backend->takeMadeAnew();
}

const std::string& recordStore::instance() const {
  return state_->instance;
}

std::expected<std::vector<monitorRecord>, std::string> recordStore::loadAll() {
  const heldLock lock(state_->mu);
  return state_->backend->loadAll();
}

std::expected<void, std::string> recordStore::write(const std::vector<recordWrite>& batch) {
  const heldLock lock(state_->mu);
  return state_->backend->write(batch);
}

std::expected<void, std::string> recordStore::probe() {
  const heldLock lock(state_->mu);
  return state_->backend->probe();
}

std::expected<std::vector<monitorRecord>, std::string> recordStore::leaseDue(
    const leaseRequest& request) {
  const heldLock lock(state_->mu);
  return state_->backend->leaseDue(request);
}

std::expected<std::vector<std::string>, std::string> recordStore::renewLeases(
    const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
    wallClock::time_point now) {
  const heldLock lock(state_->mu);
  return state_->backend->renewLeases(monitors, leaseFor, now);
}

std::expected<void, std::string> recordStore::forgetIdle(wallClock::time_point receivedBefore) {
  const heldLock lock(state_->mu);
  return state_->backend->forgetIdle(receivedBefore);
}

std::expected<void, std::string> recordStore::release(const std::string& monitor) {
  const heldLock lock(state_->mu);
  return state_->backend->release(monitor);
}

std::expected<std::optional<monitorRecord>, std::string> recordStore::read(
    const std::string& monitor) {
  const heldLock lock(state_->mu);
  return state_->backend->read(monitor);
}

std::expected<monitorRecord, std::string> recordStore::update(const std::string& monitor,
                                                              const recordChange& change,
                                                              wallClock::time_point now) {
  const heldLock lock(state_->mu);
  return state_->backend->update(monitor, change, now);
}

std::expected<std::optional<monitorRecord>, std::string> recordStore::updateLeased(
    const std::string& monitor, const recordChange& change, wallClock::time_point now,
    std::chrono::milliseconds leaseFor) {
  const heldLock lock(state_->mu);
  return state_->backend->updateLeased(monitor, change, now, leaseFor);
}

std::expected<std::vector<monitorRecord>, std::string> recordStore::updateAll(
    std::span<const recordUpdate> changes, wallClock::time_point now) {
  if (changes.empty()) return {};
  const heldLock lock(state_->mu);
  return state_->backend->updateAll(changes, now);
}

}  // namespace tarnwick
