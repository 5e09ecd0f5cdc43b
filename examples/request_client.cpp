// A request/response client: several threads share one connection, each request getting
// its own reply queue from generateQueue.
//
//   quorvex-request-client PORT|ADDRESS [REQUESTS_PER_THREAD]
//
// Connects to 127.0.0.1:PORT, or to ADDRESS (tcp://HOST:PORT, unix:PATH, unix:@NAME).
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "request_protocol.hpp"

using namespace quorvex;

namespace {

constexpr int clientThreads = 4;

// Sends one request and waits for its reply; an empty result means none came in time.
std::string ask(Manager& manager, Socket& socket, const std::string& body) {
  const auto replyQueue = manager.generateQueue();  // a tag no other request is using now
  const DataMessage request(replyQueue->getTag(), ByteBuffer(body));
  socket.send(encodeForSend(DataMessage(requests::requestTag, request.encode())));
  const auto reply = replyQueue->dequeueFor(std::chrono::seconds(10));
  manager.removeQueue(replyQueue);  // its tag is free for the next request
  return reply ? reply->getData().toString() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvex-request-client PORT|ADDRESS [REQUESTS_PER_THREAD]\n");
    return 2;
  }
  const std::string address = requests::addressFromArgument(argv[1]);
  const int perThread = argc > 2 ? static_cast<int>(std::strtol(argv[2], nullptr, 10)) : 25;
  try {
    const auto socket = connect(address);
    Manager manager(socket);
    std::atomic<int> matched{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clientThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          const std::string body = "request " + std::to_string(t) + "." + std::to_string(i);
          std::string expected = body;
          for (char& c : expected) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
          (ask(manager, *socket, body) == expected ? matched : wrong)++;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    manager.shutdown();
    std::printf("%d requests from %d threads: %d replies matched, %d wrong or missing\n", clientThreads * perThread,
                clientThreads, matched.load(), wrong.load());
    return wrong == 0 ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-client: %s\n", error.what());
    return 1;
  }
}
