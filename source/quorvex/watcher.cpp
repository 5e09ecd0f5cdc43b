// Watcher: the receive loop.
#include "quorvex/watcher.hpp"

#include "quorvex/detail/queueing/payloadbudget.hpp"
#include "quorvex/receiving/receivingthread.hpp"

namespace quorvex {

Watcher::Watcher(std::shared_ptr<detail::ConnectionReader> connection)
    : reader(std::move(connection)), thread([this] { run(); }) {
  running.store(true);
  thread.start();
}

Watcher::~Watcher() {
  shutdown();
  (void)thread.join(false);
}

void Watcher::shutdown() noexcept {
  // Cleared before the close, so the receive that the close makes fail sees it.
  running.store(false);
  reader->getSocket()->close();
  if (detail::PayloadBudget* const budget = reader->getBudget()) {
    budget->stop();  // a paused thread delivers the frames it holds and reads on
  }
}

void Watcher::run() {
  Thread::nameCurrent("quorvex-watcher");
  detail::ReceivingThread::markCurrent();
  // There is no yield between frames: the thread blocks in the receive when nothing is
  // there, and the queues wake their consumers themselves.
  const detail::ConnectionEngine::Ended ended = reader->receive(running);
  reader->end(ended.how);
  if (ended.failure) {
    std::rethrow_exception(ended.failure);  // kept by the thread, rethrown by join
  }
}

}  // namespace quorvex
