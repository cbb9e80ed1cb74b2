#include "mivo/permit_queue.hpp"

#include <pthread.h>

#include <mutex>
#include <utility>

#include "mivo/fault.hpp"

namespace mivo {

namespace {

struct Waiting {
  std::shared_ptr<Semaphore> semaphore;
  std::function<void(Semaphore::Permit)> run;
  std::function<bool()> wanted;

  bool still_wanted() const {
    bool yes = true;
    run_guarded(fault_site(), [&] { yes = !wanted || wanted(); });
    return yes;
  }
};

MpscQueue<Waiting>& waiting_runs() {
  static auto queue = std::make_shared<MpscQueue<Waiting>>();
  static std::once_flag started;
  std::call_once(started, [] {
    // The waiter holds its own reference: the queue must outlive the
    // static's destructor at exit, while the waiter still waits on it.
    spawn_detached(fault_site(), [queue = queue] {
      pthread_setname_np(pthread_self(), "mivo-permits");
      while (auto next = queue->pop()) {
        if (!next->still_wanted()) continue;
        auto permit = std::make_shared<Semaphore::Permit>(next->semaphore->acquire());
        if (!next->still_wanted()) continue;  // the permit goes back with `permit`
        auto run = std::make_shared<std::function<void(Semaphore::Permit)>>(std::move(next->run));
        try {
          spawn_detached(fault_site(), [run, permit] { (*run)(std::move(*permit)); });
        } catch (...) {
          // No thread to be had: the run goes on here rather than never.
          run_guarded(fault_site(), [&] { (*run)(std::move(*permit)); });
        }
      }
    });
  });
  return *queue;
}

}  // namespace

void start_with_permit(std::shared_ptr<Semaphore> semaphore, std::function<void(Semaphore::Permit)> run,
                       std::function<bool()> wanted) {
  waiting_runs().push(Waiting{std::move(semaphore), std::move(run), std::move(wanted)});
}

}  // namespace mivo
