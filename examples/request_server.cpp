// A request/response server: answers every request on the reply tag its client chose.
//
//   quorvex-request-server [PORT | ADDRESS] [--once]
//
// Listens on 127.0.0.1:PORT, or on ADDRESS (tcp://HOST:PORT, unix:PATH, unix:@NAME);
// with neither, on any free port of 127.0.0.1. Prints the address bound. Each connection
// gets a Manager and a worker thread, and whatever a client sends ends at most its own
// connection. With --once the server exits after its first connection ends.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <list>
#include <string>
#include <thread>

#include "quorvex/package.hpp"
#include "request_protocol.hpp"

using namespace quorvex;

namespace {

// A request is small: its reply tag and a line of text. A frame announcing more ends
// the connection before anything is allocated for it.
constexpr std::uint32_t requestFrameLimit = 64 * 1024;
// Requests waiting to be answered on one connection; a client that sends faster than the
// server answers loses what arrives beyond this.
constexpr std::uint64_t requestBacklog = 1024;

// The answer to one request: its body in capitals.
ByteBuffer answer(const ByteBuffer& body) {
  std::string text = body.toString();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return ByteBuffer(text);
}

// Serves one connection to its end. Catches everything: one client can end only its own
// connection, never the server.
void serve(const std::shared_ptr<Socket>& socket) noexcept {
  std::size_t answered = 0;
  std::size_t refused = 0;
  try {
    // Registered before the manager starts receiving: the client may send at once.
    const auto requestQueue = std::make_shared<Queue>(requests::requestTag, QueuePolicy::LENGTH_CAP);
    requestQueue->setLengthCap(requestBacklog);
    Manager manager(socket, {.frameLengthLimit = requestFrameLimit, .initialQueues = {requestQueue}});
    // Ends once the client has gone and every request it sent has been answered.
    while (const auto item = requestQueue->dequeue(manager.getStopToken())) {
      if (item->getData().size() < tagSize) {
        ++refused;  // no room for a reply tag: nothing to answer on
        continue;
      }
      const DataMessage request = DataMessage::decode(item->getData());
      socket->send(encodeForSend(DataMessage(request.getTag(), answer(request.getData()))));
      ++answered;
    }
    const Ending how = manager.waitForEnding();
    // The ending is known already; shutdown only releases the connection.
    try {
      manager.shutdown();
    } catch (const std::exception&) {
      // A client hanging up is how a connection normally ends for a server.
    }
    std::printf("connection ended (%s): %zu requests answered, %zu refused\n", toString(how.kind), answered, refused);
  } catch (const std::exception& error) {
    std::printf("connection failed (%s): %zu requests answered, %zu refused\n", error.what(), answered, refused);
  } catch (...) {
    std::printf("connection failed: %zu requests answered, %zu refused\n", answered, refused);
  }
  std::fflush(stdout);
}

// The connections being served, each on a thread of its own.
class Connections {
 public:
  // Closing every connection ends its worker, which can then be joined.
  ~Connections() {
    for (Worker& worker : workers) {
      worker.socket->close();
      worker.thread.join();
    }
  }

  void serveOnNewThread(std::shared_ptr<Socket> socket) {
    reapFinished();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([socket, finished] {
      serve(socket);
      finished->store(true);
    });
    workers.push_back({std::move(socket), std::move(finished), std::move(thread)});
  }

 private:
  struct Worker {
    std::shared_ptr<Socket> socket;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
  };

  void reapFinished() {
    for (auto worker = workers.begin(); worker != workers.end();) {
      if (worker->finished->load()) {
        worker->thread.join();
        worker = workers.erase(worker);
      } else {
        ++worker;
      }
    }
  }

  std::list<Worker> workers;
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = "tcp://127.0.0.1:0";
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--once") {
      once = true;
    } else {
      address = requests::addressFromArgument(arg);
    }
  }
  try {
    const auto listener = listen(address);
    std::printf("listening on %s\n", listener->getAddress().toString().c_str());
    std::fflush(stdout);
    Connections connections;
    while (auto connection = listener->accept()) {
      if (once) {
        serve(connection);
        break;
      }
      connections.serveOnNewThread(std::move(connection));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvex-request-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
