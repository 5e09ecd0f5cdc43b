// Test helpers: the mode of the run, and the one service every manager of it shares.
#include "support/receivemode.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "quorvex/receiveservice.hpp"

namespace quorvex::testing {

bool onReceiveService() {
  static const bool service = [] {
    const char* mode = std::getenv("QUORVEX_TEST_RECEIVE");
    return mode != nullptr && std::strcmp(mode, "service") == 0;
  }();
  return service;
}

ManagerOptions inReceiveMode(ManagerOptions options) {
  if (onReceiveService()) {
    // Two threads, shared by all the managers of the run, as a server's would be: tests
    // then also show that managers on one thread do not disturb each other.
    static const auto service = std::make_shared<ReceiveService>(ReceiveServiceOptions{.threads = 2});
    options.service = service;
  }
  return options;
}

}  // namespace quorvex::testing
