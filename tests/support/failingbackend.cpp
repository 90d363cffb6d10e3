#include "tests/support/failingbackend.hpp"

#include <utility>

namespace tarnwick::testsupport {

namespace {

const std::string injected = "state: the test failed this write";

}  // namespace

failingBackend::failingBackend(std::unique_ptr<storeBackend> real, std::set<std::size_t> failing)
    : real_(std::move(real)), failing_(std::move(failing)) {}

// The store's face lets one call in at a time, so the counts need no lock of their own.
bool failingBackend::failsNow() {
  const bool fails = failing_.contains(asked_++);
  if (fails) ++failed_;
  return fails;
}

std::expected<std::vector<monitorRecord>, std::string> failingBackend::loadAll() {
  return real_->loadAll();
}

std::expected<void, std::string> failingBackend::write(const std::vector<recordWrite>& batch) {
  if (failsNow()) return std::unexpected(injected);
  return real_->write(batch);
}

std::expected<void, std::string> failingBackend::probe() {
  if (failsNow()) return std::unexpected(injected);
  return real_->probe();
}

std::expected<std::vector<monitorRecord>, std::string> failingBackend::leaseDue(
    const leaseRequest& request) {
  return real_->leaseDue(request);
}

std::expected<std::vector<std::string>, std::string> failingBackend::renewLeases(
    const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
    wallClock::time_point now) {
  return real_->renewLeases(monitors, leaseFor, now);
}

std::expected<void, std::string> failingBackend::release(const std::string& monitor) {
  return real_->release(monitor);
}

std::expected<std::optional<monitorRecord>, std::string> failingBackend::read(
    const std::string& monitor) {
  return real_->read(monitor);
}

std::expected<monitorRecord, std::string> failingBackend::update(const std::string& monitor,
                                                                 const recordChange& change,
                                                                 wallClock::time_point now) {
  return real_->update(monitor, change, now);
}

std::expected<std::optional<monitorRecord>, std::string> failingBackend::updateLeased(
    const std::string& monitor, const recordChange& change, wallClock::time_point now,
    std::chrono::milliseconds leaseFor) {
  return real_->updateLeased(monitor, change, now, leaseFor);
}

}  // namespace tarnwick::testsupport
