// A request/response server: answers every request on the reply tag its client chose.
//
//   quorvex-request-server [PORT | ADDRESS] [--once] [--cert FILE --key FILE [--client-ca FILE]]
//   quorvex-request-server --help
//
// Listens on 127.0.0.1:PORT, or on ADDRESS (tcp://HOST:PORT, tls+tcp://HOST:PORT,
// unix:PATH, unix:@NAME); with neither, on any free port of 127.0.0.1. A tls+tcp address
// needs --cert and --key (PEM files); --client-ca FILE requires every client to present a
// certificate of that CA. Prints the address bound. However many
// clients connect, the server runs on a fixed number of threads (a quorvex::Server: a
// receive service reads every connection, and a few workers answer the requests of all
// of them, each request telling by its origin which connection to answer on). Whatever a
// client sends ends at most its own connection; a client silent for a minute, or one that
// stalls inside a request for five seconds, is dropped. A client that half-closes after
// its requests still gets every reply. SIGINT and SIGTERM drain the server: it stops
// accepting, answers what it has received, closes (removing a unix socket file) and
// exits 0. Out of descriptors, it waits a moment and accepts again. With --once the server
// exits after its first connection ends.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "quorvex/package.hpp"
#include "request_protocol.hpp"

using namespace quorvex;
using namespace std::chrono_literals;

namespace {

// A request is small: its reply tag and a line of text. A frame announcing more ends
// the connection before anything is allocated for it.
constexpr std::uint32_t requestFrameLimit = 64 * 1024;

// What the server was given: a short request has no reply tag to answer on.
struct Tally {
  std::size_t answered = 0;
  std::size_t refused = 0;
};

// Answers by connection, until each connection ends.
class Tallies {
 public:
  void count(std::uint64_t connection, bool answered) {
    std::scoped_lock guard(lock);
    Tally& tally = byConnection[connection];
    ++(answered ? tally.answered : tally.refused);
  }
  Tally take(std::uint64_t connection) {
    std::scoped_lock guard(lock);
    const Tally tally = byConnection[connection];
    byConnection.erase(connection);
    return tally;
  }

 private:
  std::mutex lock;
  std::map<std::uint64_t, Tally> byConnection;
};

// The answer to one request: its body in capitals, on the tag the request names.
void answer(Server& server, Tallies& tallies, const QueueItem& request) {
  if (request.getData().size() < tagSize) {
    tallies.count(request.getOrigin(), false);  // no room for a reply tag: nothing to answer on
    return;
  }
  const DataMessage asked = DataMessage::decode(request.getData());
  std::string text = asked.getData().toString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  tallies.count(request.getOrigin(), server.reply(request.getOrigin(), DataMessage(asked.getTag(), ByteBuffer(text))));
}

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "usage: quorvex-request-server [PORT | ADDRESS] [--once] [--cert FILE --key FILE [--client-ca FILE]]\n"
               "  PORT              a port on 127.0.0.1 (0 or none: any free one)\n"
               "  ADDRESS           tcp://HOST:PORT, tls+tcp://HOST:PORT, unix:PATH or unix:@NAME\n"
               "  --once            exit after the first connection ends\n"
               "  --cert, --key     the certificate chain and private key (PEM) for tls+tcp\n"
               "  --client-ca FILE  require client certificates issued by this CA (PEM)\n"
               "SIGINT or SIGTERM: stop accepting, answer what was received, then exit 0.\n");
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "tcp://127.0.0.1:0";
  bool once = false;
  bool addressGiven = false;
  TlsOptions tls;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      return 0;
    }
    const bool takesFile = arg == "--cert" || arg == "--key" || arg == "--client-ca";
    if (takesFile && i + 1 < argc) {
      const std::string file = argv[++i];
      if (arg == "--cert") {
        tls.certificateFile = file;
      } else if (arg == "--key") {
        tls.privateKeyFile = file;
      } else {
        tls.caFile = file;
        tls.requireClientCertificate = true;
      }
    } else if (arg == "--once") {
      once = true;
    } else if (arg.starts_with("-") || addressGiven) {
      printUsage(stderr);
      return 2;
    } else {
      address = requests::addressFromArgument(arg);
      addressGiven = true;
    }
  }
  // Blocked in every thread, so that only the wait below takes them.
  const sigset_t stopping = stopSignals();
  (void)::pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  try {
    Tallies tallies;
    std::atomic<bool> oneEnded{false};
    ServerOptions options;
    options.listen.liveness = {.keepAliveIdle = 30s, .keepAliveInterval = 10s, .keepAliveProbes = 3};
    options.listen.tls = tls;
    options.manager = {.frameLengthLimit = requestFrameLimit, .idleTimeout = 60s, .frameTimeout = 5s};
    options.requestTag = requests::requestTag;
    options.onConnectionEnded = [&](std::uint64_t connection, const Ending& how) {
      const Tally tally = tallies.take(connection);
      std::printf("connection ended (%s): %zu requests answered, %zu refused\n", toString(how.kind), tally.answered,
                  tally.refused);
      std::fflush(stdout);
      oneEnded = true;
    };
    Server server(
        address, [&](Server& self, const QueueItem& request) { answer(self, tallies, request); }, options);
    std::printf("listening on %s\n", server.getAddress().toString().c_str());
    std::fflush(stdout);

    int signal = 0;
    const timespec look{0, 50'000'000};  // 50 ms
    while (signal <= 0 && !(once && oneEnded)) {
      signal = ::sigtimedwait(&stopping, nullptr, &look);
    }
    server.stop();  // the drain: answers what was received, then closes
    if (signal > 0) {
      std::printf("stopped by %s after %llu connections\n", signal == SIGINT ? "SIGINT" : "SIGTERM",
                  static_cast<unsigned long long>(server.getServedCount()));
    }
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    printUsage(stderr);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
