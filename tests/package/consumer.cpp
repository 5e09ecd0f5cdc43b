// Sends one message through a Manager and prints it: proof that the package links and works.
#include <cstdio>
#include <quorvex/package.hpp>

int main() {
  auto [mine, theirs] = quorvex::Socket::connectedPair();
  quorvex::Manager manager(mine);
  const auto queue = manager.generateQueue();
  theirs->send(quorvex::encodeForSend(quorvex::DataMessage(queue->getTag(), quorvex::ByteBuffer("consumed"))));
  std::printf("%s\n", queue->dequeue().getData().toString().c_str());
  manager.shutdown();
  return 0;
}
