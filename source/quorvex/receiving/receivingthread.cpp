// ReceivingThread: the mark, one per thread.
#include "quorvex/receiving/receivingthread.hpp"

namespace quorvex::detail {
namespace {

thread_local bool receivingThread = false;

}  // namespace

void ReceivingThread::markCurrent() noexcept { receivingThread = true; }

bool ReceivingThread::isCurrent() noexcept { return receivingThread; }

}  // namespace quorvex::detail
