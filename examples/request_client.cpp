// A request/response client: several threads share one Connection, each request getting
// its own reply queue from generateQueue.
//
//   quorvex-request-client PORT|ADDRESS [REQUESTS_PER_THREAD] [--ca FILE] [--cert FILE --key FILE]
//   quorvex-request-client --help
//
// Connects to 127.0.0.1:PORT, or to ADDRESS (tcp://HOST:PORT, tls+tcp://HOST:PORT,
// unix:PATH, unix:@NAME). A tls+tcp server is verified against the CA of --ca (the
// system's CAs without it), by the host of the address; --cert and --key give a client
// certificate to a server that asks for one.
// Exits 0 when every reply matched; 1 when one did not, or the server went away; 2 for
// arguments it cannot use.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/package.hpp"
#include "request_protocol.hpp"

using namespace quorvex;

namespace {

constexpr int clientThreads = 4;

// Sends one request and waits for its reply, or for the connection's end; an empty result
// means no reply came.
std::string ask(Connection& connection, const std::string& body) {
  Manager& manager = connection.getManager();
  const auto replyQueue = manager.generateQueue();  // a tag no other request is using now
  const DataMessage request(replyQueue->getTag(), ByteBuffer(body));
  std::optional<QueueItem> reply;
  try {
    connection.send(DataMessage(requests::requestTag, request.encode()));
    reply = replyQueue->dequeueFor(std::chrono::seconds(10), connection.getStopToken());
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the connection failed: no reply
  }
  manager.removeQueue(replyQueue);  // its tag is free for the next request
  return reply ? reply->getData().toString() : std::string();
}

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: quorvex-request-client PORT|ADDRESS [REQUESTS_PER_THREAD] [--ca FILE] [--cert FILE --key FILE]\n"
               "  PORT                 a port on 127.0.0.1\n"
               "  ADDRESS              tcp://HOST:PORT, tls+tcp://HOST:PORT, unix:PATH or unix:@NAME\n"
               "  REQUESTS_PER_THREAD  1 to 1000000 (default 25), from each of %d threads\n"
               "  --ca FILE            for tls+tcp: the CA (PEM) the server's certificate must chain to\n"
               "  --cert, --key        for tls+tcp: a client certificate and its key (PEM)\n",
               clientThreads);
}

// `text` as a count from 1 to 1,000,000, or 0 when it is not one.
int countOf(const std::string& text) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value >= 1 && value <= 1000000 ? static_cast<int>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printUsage(stdout);
    return 0;
  }
  std::vector<std::string> positional;
  TlsOptions tls;
  tls.systemCas = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesFile = arg == "--ca" || arg == "--cert" || arg == "--key";
    if (takesFile && i + 1 < argc) {
      const std::string file = argv[++i];
      if (arg == "--ca") {
        tls.caFile = file;
        tls.systemCas = false;
      } else if (arg == "--cert") {
        tls.certificateFile = file;
      } else {
        tls.privateKeyFile = file;
      }
    } else if (arg.starts_with("--") || (positional.empty() && arg.starts_with("-")) || positional.size() == 2) {
      printUsage(stderr);
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) {
    printUsage(stderr);
    return 2;
  }
  const std::string address = requests::addressFromArgument(positional[0]);
  const int perThread = positional.size() > 1 ? countOf(positional[1]) : 25;
  if (perThread == 0) {
    std::fprintf(stderr, "quorvex-request-client: not a count of requests: %s\n", positional[1].c_str());
    printUsage(stderr);
    return 2;
  }
  try {
    Connection connection(address, {.tls = tls});
    std::atomic<int> matched{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clientThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < perThread && connection.getManager().isReceiving(); ++i) {
          const std::string body = "request " + std::to_string(t) + "." + std::to_string(i);
          std::string expected = body;
          for (char& c : expected) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
          (ask(connection, body) == expected ? matched : wrong)++;
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    const std::optional<Ending> ending = connection.getEnding();
    connection.close();
    const int asked = clientThreads * perThread;
    if (ending && matched < asked) {
      std::fprintf(stderr, "quorvex-request-client: the server went away (%s) after %d of %d replies\n",
                   ending->describe().c_str(), matched.load(), asked);
      return 1;
    }
    std::printf("%d requests from %d threads: %d replies matched, %d wrong or missing\n", asked, clientThreads,
                matched.load(), asked - matched.load());
    return matched == asked ? 0 : 1;
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "quorvex-request-client: %s\n", error.what());
    printUsage(stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-client: %s\n", error.what());
    return 1;
  }
}
