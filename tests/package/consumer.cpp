// Sends one message through a Manager and prints it: proof that the package links and works.
// Built as a program (against the static or the shared library), or, with
// QUORVEX_CONSUMER_IN_PLUGIN, into a shared object that a program calls.
#include <cstdio>
#include <cstring>
#include <quorvex/package.hpp>

#ifdef QUORVEX_CONSUMER_IN_PLUGIN
int consume();
int consume() {
#else
int main() {
#endif
#ifdef QUORVEX_EXPECTED_VERSION
  if (std::strcmp(quorvex::versionString, QUORVEX_EXPECTED_VERSION) != 0) {
    std::printf("headers of version %s in a package of version %s\n", quorvex::versionString, QUORVEX_EXPECTED_VERSION);
    return 1;
  }
#endif
  auto [mine, theirs] = quorvex::Socket::connectedPair();
  quorvex::Manager manager(mine);
  const auto queue = manager.generateQueue();
  theirs->send(quorvex::encodeForSend(quorvex::DataMessage(queue->getTag(), quorvex::ByteBuffer("consumed"))));
  std::printf("%s\n", queue->dequeue().getData().toString().c_str());
  manager.shutdown();
  return 0;
}
