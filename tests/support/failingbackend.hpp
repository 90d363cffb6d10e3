#pragma once
// A record store's backend wrapped so that a test can make its n-th write fail inside the
// process, as a full disk or a failed sync would, the real backend below taking every other.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>

#include "stores/storebackend.hpp"

namespace tarnwick::testsupport {

class failingBackend final : public storeBackend {
 public:
  // Writes and probes are counted from 0, in the order they come; those in `failing` fail.
  failingBackend(std::unique_ptr<storeBackend> real, std::set<std::size_t> failing);

  bool durable() const override { return real_->durable(); }
  bool shared() const override { return real_->shared(); }
  bool fileGone() const override { return real_->fileGone(); }
  bool takeMadeAnew() override { return real_->takeMadeAnew(); }
  std::expected<std::vector<monitorRecord>, std::string> loadAll() override;
  std::expected<void, std::string> write(const std::vector<recordWrite>& batch) override;
  std::expected<void, std::string> probe() override;
  std::expected<std::vector<monitorRecord>, std::string> leaseDue(
      const leaseRequest& request) override;
  std::expected<std::vector<std::string>, std::string> renewLeases(
      const std::vector<std::string>& monitors, std::chrono::milliseconds leaseFor,
      wallClock::time_point now) override;
  std::expected<void, std::string> release(const std::string& monitor) override;
  std::expected<std::optional<monitorRecord>, std::string> read(
      const std::string& monitor) override;
  std::expected<monitorRecord, std::string> update(const std::string& monitor,
                                                   const recordChange& change,
                                                   wallClock::time_point now) override;
  std::expected<std::optional<monitorRecord>, std::string> updateLeased(
      const std::string& monitor, const recordChange& change, wallClock::time_point now,
      std::chrono::milliseconds leaseFor) override;

  // How many writes and probes were asked for, and how many of them were failed.
  std::size_t asked() const { return asked_; }
  std::size_t failed() const { return failed_; }

 private:
  bool failsNow();

  std::unique_ptr<storeBackend> real_;
  std::set<std::size_t> failing_;
  std::size_t asked_ = 0;
  std::size_t failed_ = 0;
};

}  // namespace tarnwick::testsupport
