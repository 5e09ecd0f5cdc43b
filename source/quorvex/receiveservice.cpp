// ReceiveService: its threads, and which one a new connection goes to.
#include "quorvex/receiveservice.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "quorvex/serviceconnection.hpp"
#include "quorvex/serviceloop.hpp"

namespace quorvex {

namespace {

// Ids of connections across every service of the process; 0 is a loop's own wake-up.
std::atomic<std::uint64_t> lastConnectionId{0};

}  // namespace

ReceiveService::ReceiveService(const ReceiveServiceOptions& options) {
  if (options.threads == 0) {
    throw std::invalid_argument("a receive service needs at least one thread");
  }
  loops.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    loops.push_back(std::make_unique<detail::ServiceLoop>());
  }
}

ReceiveService::~ReceiveService() = default;

std::size_t ReceiveService::getConnectionCount() const noexcept {
  std::size_t total = 0;
  for (const auto& loop : loops) {
    total += loop->getConnectionCount();
  }
  return total;
}

std::shared_ptr<detail::Receiving> ReceiveService::attach(Manager& manager, const std::shared_ptr<Socket>& socket,
                                                          std::uint32_t frameLengthLimit) {
  const auto least = std::min_element(loops.begin(), loops.end(), [](const auto& a, const auto& b) {
    return a->getConnectionCount() < b->getConnectionCount();
  });
  auto connection = std::make_shared<detail::ServiceConnection>(
      manager, socket, frameLengthLimit, **least, lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1);
  connection->start(connection);
  return connection;
}

}  // namespace quorvex
