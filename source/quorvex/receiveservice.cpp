// ReceiveService: its threads, and which one a new connection goes to.
#include "quorvex/receiveservice.hpp"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quorvex/receiving/serviceconnection.hpp"
#include "quorvex/receiving/serviceloop.hpp"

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

std::uint64_t ReceiveService::getEndingCount(EndingKind kind) const noexcept {
  std::uint64_t total = 0;
  for (const auto& loop : loops) {
    total += loop->getEndingCount(kind);
  }
  return total;
}

std::size_t ReceiveService::getConnectionCount() const noexcept {
  std::size_t total = 0;
  for (const auto& loop : loops) {
    total += loop->getConnectionCount();
  }
  return total;
}

detail::StartedReceiving ReceiveService::attach(const detail::ConnectionContext& context,
                                                const std::shared_ptr<Socket>& socket) {
  // The thread with the fewest connections among those whose epoll set still works.
  detail::ServiceLoop* least = nullptr;
  for (const auto& loop : loops) {
    if (!loop->hasFailed() && (least == nullptr || loop->getConnectionCount() < least->getConnectionCount())) {
      least = loop.get();
    }
  }
  if (least == nullptr) {
    throw std::system_error(EIO, std::generic_category(), "every thread of the receive service has failed");
  }
  auto connection = std::make_shared<detail::ServiceConnection>(
      context, socket, *least, lastConnectionId.fetch_add(1, std::memory_order_relaxed) + 1);
  connection->start(connection);
  return {connection, connection};
}

}  // namespace quorvex
