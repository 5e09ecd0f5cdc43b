// Connection: making the pair, and closing it in order.
#include "quorvex/connection.hpp"

#include <stdexcept>
#include <utility>

namespace quorvex {

Connection::Connection(std::shared_ptr<Socket> connected, const ConnectionOptions& options)
    : socket(std::move(connected)),
      manager(std::make_unique<Manager>(socket, options.manager)),
      sender(std::make_unique<Sender>(socket, options.sender)) {}

Connection::Connection(std::string_view address, const ConnectOptions& connectOptions, const ConnectionOptions& options)
    : Connection(connect(address, connectOptions), options) {}

Connection::~Connection() { close(); }

Sender& Connection::live() const {
  if (!sender) {
    throw std::logic_error("the connection is closed");
  }
  return *sender;
}

void Connection::close() noexcept {
  // The sender first: what it holds is written while the socket is still open (for its
  // linger at most), then the receiving stops and the socket closes.
  sender.reset();
  if (manager) {
    try {
      manager->shutdown();
    } catch (...) {  // NOLINT(bugprone-empty-catch): how it ended stays in getEnding
    }
  }
}

}  // namespace quorvex
