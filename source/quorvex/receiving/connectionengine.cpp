// ConnectionEngine: a turn, the hand-over of kept frames, and how an ending is told.
#include "quorvex/receiving/connectionengine.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "quorvex/detail/system/largereceive.hpp"
#include "quorvex/exceptions.hpp"
#include "quorvex/receiving/endingrecord.hpp"
#include "quorvex/receiving/socketaccess.hpp"
#include "quorvex/tls.hpp"

namespace quorvex::detail {

ConnectionEngine::ConnectionEngine(const ConnectionContext& context, BufferPool& pool, ReceiveChunks* chunks)
    : manager(context.manager),
      ending(context.ending),
      assembler(context.frameLengthLimit),
      router(context),
      sink(router, pool, chunks) {
  if (context.idleTimeout.count() > 0 || context.frameTimeout.count() > 0) {
    clock = std::make_unique<ReceiveClock>(context.idleTimeout, context.frameTimeout);
  }
}

void ConnectionEngine::markTheRest(Socket& socket, FrameAssembler::Turn turn) noexcept {
  const std::size_t rest = turn == FrameAssembler::Turn::drained ? assembler.missingBytes() : 0;
  if (!clock && !markRefused && rest >= lowWaterFrom && rest <= lowWaterUpTo) {
    const int wanted = static_cast<int>(rest);
    if (wanted != raisedMark) {
      if (const std::optional<int> before = SocketAccess::exchangeReceiveMark(socket, wanted)) {
        foundMark = raisedMark == 0 ? *before : foundMark;
        raisedMark = wanted;
      } else {
        markRefused = raisedMark == 0;  // not plain TCP: never asked again
      }
    }
  } else if (raisedMark != 0) {
    (void)SocketAccess::exchangeReceiveMark(socket, foundMark);
    raisedMark = 0;
  }
}

void ConnectionEngine::keepThrown(Socket& socket) noexcept {
  thrown = std::current_exception();
  try {
    throw;
  } catch (const FrameTooShortError&) {
    socket.hangUp();  // the peer learns at once that this stream is over
  } catch (...) {
    // Only memory can run out on the way: a payload, an item, a queue's ring. The batch is
    // lost with the memory; what was handed over counts.
    router.publishCounts();
  }
}

ConnectionEngine::Ended ConnectionEngine::endedByThrown() noexcept {
  std::exception_ptr failure = std::exchange(thrown, nullptr);
  try {
    std::rethrow_exception(failure);
  } catch (const FrameTooShortError& tooShort) {
    return {tooShort.getEnding(), std::move(failure)};
  } catch (...) {
    return {router.endingWith({EndingKind::outOfMemory, std::make_error_code(std::errc::not_enough_memory)}),
            std::move(failure)};
  }
}

template <class Staging>
ConnectionEngine::Step ConnectionEngine::turnWith(Socket& socket, Staging& staging, std::size_t turnBytes,
                                                  bool waitForFirst) noexcept {
  try {
    const FrameAssembler::Turn turn = assembler.turn(socket, staging, turnBytes, sink, waitForFirst);
    router.letGo();  // handed over before the driver waits or serves anyone else
    markTheRest(socket, waitForFirst ? FrameAssembler::Turn::ended : turn);  // a waiting turn waits for all itself
    if (clock) {
      clock->noteTurn(assembler.getBytesRead(), router.getFramesRouted(), assembler.isMidFrame());
      if (turn == FrameAssembler::Turn::stopped) {
        clock->suspend();
      }
    }
    switch (turn) {
      case FrameAssembler::Turn::drained:
        return Step::drained;
      case FrameAssembler::Turn::yielded:
        return Step::yielded;
      case FrameAssembler::Turn::stopped:
        return Step::paused;
      case FrameAssembler::Turn::ended:
        break;
    }
  } catch (...) {
    keepThrown(socket);
  }
  return Step::ended;
}

ConnectionEngine::Step ConnectionEngine::turn(Socket& socket, std::span<std::int8_t> staging, std::size_t turnBytes,
                                              bool waitForFirst) noexcept {
  return turnWith(socket, staging, turnBytes, waitForFirst);
}

ConnectionEngine::Step ConnectionEngine::turn(Socket& socket, ReceiveChunks& staging, std::size_t turnBytes,
                                              bool waitForFirst) noexcept {
  return turnWith(socket, staging, turnBytes, waitForFirst);
}

ConnectionEngine::Step ConnectionEngine::turnWithOwnStorage(Socket& socket, std::span<std::int8_t> staging,
                                                            BufferPool& own, std::size_t turnBytes) noexcept {
  BufferPool& pool = sink.getPool();
  sink.useStorage(own, nullptr);
  const Step step = turnWith(socket, staging, turnBytes, false);
  sink.useStorage(pool, nullptr);  // a frame kept by a pause is copied when it is handed over, from `pool`
  return step;
}

ConnectionEngine::Step ConnectionEngine::handOverKept(Socket& socket) noexcept {
  sink.skipBudgetOnce();  // the frame kept was received whole before the pause
  try {
    const bool all = assembler.handOverKept(sink);
    router.letGo();
    if (all && clock) {
      clock->resume();
    }
    return all ? Step::drained : Step::paused;
  } catch (...) {
    // A frame too short for its tag, or memory ran out. (A refused header among the kept
    // bytes ends the next turn.)
    keepThrown(socket);
    return Step::ended;
  }
}

void ConnectionEngine::handOverAllKept(BufferPool& own) noexcept {
  BufferPool& pool = sink.getPool();
  ReceiveChunks* const chunks = sink.getChunks();
  sink.useStorage(own, nullptr);
  sink.skipBudgetOnce();
  try {
    while (!assembler.handOverKept(sink)) {
      sink.skipBudgetOnce();
    }
    router.letGo();
  } catch (...) {
    router.publishCounts();  // out of memory: what could not be delivered is lost
  }
  sink.useStorage(pool, chunks);  // no turn runs meanwhile; nothing points at `own`
}

ConnectionEngine::Ended ConnectionEngine::failedAs(const Ending& how) const noexcept {
  std::exception_ptr failure;
  try {
    failure = std::make_exception_ptr(QuorvexException(manager, "vundle socket error", how));
  } catch (...) {
    failure = std::current_exception();  // out of memory for the message
  }
  return {how, std::move(failure)};
}

bool ConnectionEngine::expiredAt(ReceiveClock::Clock::time_point now) noexcept {
  if (clock && !timedOut) {
    timedOut = clock->expiredAt(now);
  }
  return timedOut.has_value();
}

ConnectionEngine::Ended ConnectionEngine::ended(Socket& socket, bool shuttingDown) noexcept {
  if (thrown) {
    return endedByThrown();
  }
  if (timedOut) {
    socket.hangUp();  // the peer learns at once that this side has given up on it
    return failedAs(router.endingWith({*timedOut, std::make_error_code(std::errc::timed_out)}));
  }
  if (shuttingDown) {
    return {router.endingWith(Ending{}), nullptr};
  }
  const FrameReader::Failure failure = assembler.getFailure();
  if (failure.reason == FrameReader::StopReason::receiveFailed && failure.error == EPROTO) {
    if (const std::error_code tls = socket.getTlsFailure(); tls.category() == tlsCategory()) {
      // OpenSSL has sent its alert; the hang-up ends the stream for the peer at once.
      socket.hangUp();
      return failedAs(router.endingWith({EndingKind::tlsFailed, tls}));
    }
  }
  const Ending how = router.endingWith(endingOf(failure));
  if (how.isProtocolViolation()) {
    socket.hangUp();  // the peer learns at once that this stream is over
  }
  return failedAs(how);
}

ConnectionEngine::Ended ConnectionEngine::failedWith(int error) noexcept {
  return failedAs(router.endingWith(endingOf({FrameReader::StopReason::receiveFailed, error})));
}

void ConnectionEngine::end(const Ending& how) const noexcept { ending.end(how); }

std::stop_source ConnectionEngine::record(const Ending& how) const noexcept { return ending.record(how); }

}  // namespace quorvex::detail
