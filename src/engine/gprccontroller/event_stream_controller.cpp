#include "engine/gprccontroller/event_stream_controller.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log/log.h"

namespace engine::gprccontroller {
namespace {

constexpr std::chrono::seconds kMinKeepAliveTimeout{60};
constexpr std::chrono::seconds kKeepAliveSendInterval{1};

// The receive deadline of one keep-alive stream, armed on the timer queue and re-armed by each
// request; when it fires, the process ends.
class deadline {
 public:
  deadline(const base::Clock& clock, base::TimerQueue& timers) : clock_(clock), timers_(timers) {}
  ~deadline() { Disarm(); }

  void Arm(std::chrono::seconds after) {
    Disarm();
    id_ = timers_.Schedule(clock_.SteadyNow() + after, [] {
      // The application has stopped talking to the engine: the engine has no one to serve.
      base::log::Fatalf("KeepAliveTimeout");
    });
  }
  void Disarm() {
    if (id_ != 0) timers_.Cancel(id_);
    id_ = 0;
  }

 private:
  const base::Clock& clock_;
  base::TimerQueue& timers_;
  base::TimerQueue::TimerId id_ = 0;
};

}  // namespace

std::chrono::seconds keepAliveTimeout(uint32_t timeoutSeconds) {
  return std::max(std::chrono::seconds(timeoutSeconds), kMinKeepAliveTimeout);
}

EventStreamController::EventStreamController()
    : ownTimers_(std::make_unique<base::TimerQueue>()),
      clock_(base::RealClock()),
      timers_(*ownTimers_) {}

EventStreamController::EventStreamController(const base::Clock& clock, base::TimerQueue& timers)
    : clock_(clock), timers_(timers) {}

base::Error EventStreamController::KeepAlive(proto::NotifyService_KeepAliveServer& stream) {
  const base::Context& ctx = stream.Context();
  // The sender stops with the call, or when this function returns first (a receive failure).
  auto [sendCtx, stopSending] = base::Context::WithCancel(ctx);
  std::jthread sender([&stream, ctx = sendCtx] {
    ::proto::KeepAliveResponse normal;
    normal.set_status("normal");
    std::mutex mu;  // only for the timed wait below
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!ctx.Done()) {
      if (base::Error err = stream.Send(normal)) {
        base::log::Errorf("SendEventInfoListError", {base::log::Error(err)});
      }
      ctx.WaitUntil(cv, lock, std::chrono::steady_clock::now() + kKeepAliveSendInterval,
                    [] { return false; });
    }
  });

  struct stopper {
    base::Context::CancelFunc& stop;
    ~stopper() { stop(); }
  } stopSenderFirst{stopSending};

  deadline receive(clock_, timers_);
  receive.Arm(kMinKeepAliveTimeout);
  while (true) {
    if (ctx.Done()) return {};
    auto req = stream.Recv();
    if (!req) {
      if (ctx.Done()) return {};
      base::log::Errorf("StreamRecvEOF", {base::log::Error(req.error())});
      return req.error();
    }
    receive.Arm(keepAliveTimeout(req->timeout()));
  }
}

}  // namespace engine::gprccontroller
