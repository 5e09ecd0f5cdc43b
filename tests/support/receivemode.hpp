// Test helpers: the way of receiving that the manager suites run with.
#pragma once

#include "quorvex/manager.hpp"

namespace quorvex::testing {

// True when this run of the tests gives every manager to a shared receive service
// (QUORVEX_TEST_RECEIVE=service), false when each has a thread of its own. The manager
// suites run once in each mode, the same tests both times.
[[nodiscard]] bool onReceiveService();

// `options` with the mode of this run: the shared receive service added when
// onReceiveService(), unchanged otherwise. Every manager of the manager suites is made
// with it.
[[nodiscard]] ManagerOptions inReceiveMode(ManagerOptions options = {});

}  // namespace quorvex::testing
