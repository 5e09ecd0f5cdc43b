// Thread: the catch-all wrapper around the operation, and join with rethrow.
#include "quorvex/detail/system/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <stdexcept>

namespace quorvex {

Thread::Thread(std::function<void()> op) : operation(std::move(op)) {}

Thread::~Thread() {
  std::scoped_lock guard(controlLock);
  if (thread.joinable()) {
    thread.join();
  }
}

void Thread::start() {
  std::scoped_lock guard(controlLock);
  if (started) {
    throw std::logic_error("thread already started");
  }
  thread = std::thread([this] {
    try {
      operation();
    } catch (...) {
      // Written here, read by the joiner after std::thread::join, which orders the two.
      error = std::current_exception();
    }
    ended.store(true, std::memory_order_release);
  });
  started = true;
}

std::exception_ptr Thread::join(bool rethrow) {
  std::scoped_lock guard(controlLock);
  if (thread.joinable()) {
    thread.join();
  }
  if (error && rethrow) {
    std::rethrow_exception(error);
  }
  return error;
}

void Thread::yield() noexcept { ::sched_yield(); }

void Thread::nameCurrent(const char* name) noexcept {
  // The kernel keeps 16 bytes with the terminator; a longer name is refused, not cut.
  char kept[16] = {};
  std::strncpy(kept, name, sizeof(kept) - 1);
  (void)::pthread_setname_np(::pthread_self(), kept);
}

}  // namespace quorvex
