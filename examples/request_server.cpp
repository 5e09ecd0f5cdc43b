// A request/response server: answers every request on the reply tag its client chose.
//
//   quorvex-request-server [PORT] [--once]
//
// Listens on 127.0.0.1:PORT (0 or nothing: any free port, printed at start). Each
// connection gets a Manager and a worker thread; with --once the server exits after
// its first connection ends.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "request_protocol.hpp"

using namespace quorvex;

namespace {

// The answer to one request: its body in capitals.
ByteBuffer answer(const ByteBuffer& body) {
  std::string text = body.toString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return ByteBuffer(text);
}

void serve(const std::shared_ptr<Socket>& socket) {
  // Registered before the manager starts receiving: the client may send at once.
  const auto requestQueue = std::make_shared<Queue>(requests::requestTag, QueuePolicy{0});
  Manager manager(socket, {.initialQueues = {requestQueue}});
  std::size_t answered = 0;
  // Wait in slices so that a connection the client has closed is noticed.
  while (manager.isReceiving() || requestQueue->size() != 0) {
    const auto item = requestQueue->dequeueFor(std::chrono::milliseconds(100));
    if (!item) {
      continue;
    }
    const DataMessage request = DataMessage::decode(item->getData());
    socket->send(encodeForSend(DataMessage(request.getTag(), answer(request.getData()))));
    ++answered;
  }
  try {
    manager.shutdown();
    std::printf("connection closed: %zu requests answered\n", answered);
  } catch (const QuorvexException&) {
    // The client hanging up is how a connection normally ends for a server.
    std::printf("client hung up: %zu requests answered\n", answered);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--once") {
      once = true;
    } else {
      port = static_cast<std::uint16_t>(std::strtoul(arg.c_str(), nullptr, 10));
    }
  }
  try {
    const int listener = requests::check(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "cannot create socket");
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = requests::loopback(port);
    socklen_t length = sizeof(address);
    requests::check(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), "cannot bind");
    requests::check(::listen(listener, 16), "cannot listen");
    requests::check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), "cannot read address");
    std::printf("listening on 127.0.0.1:%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
      const int fd = requests::check(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), "cannot accept");
      requests::noDelay(fd);
      auto connection = std::make_shared<Socket>(fd);
      if (once) {
        serve(connection);
        break;
      }
      std::thread(serve, std::move(connection)).detach();
    }
    ::close(listener);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
