// Runs that wait for a download permit without a thread each: one waiter
// takes the permits in arrival order and starts each run once it holds one.
#pragma once

#include <functional>
#include <memory>

#include "mivo/sync.hpp"

namespace mivo {

// Queues `run` for a permit of `semaphore` and returns at once; once the
// permit is taken, `run` starts on a detached thread of its own with it
// (an exception ends only that run). Queued runs hold no thread; they get
// their permits in the order they were queued. A run that `wanted` (when
// given) no longer wants, asked before and after the permit is taken, is
// dropped: its permit goes straight back and no thread is started.
void start_with_permit(std::shared_ptr<Semaphore> semaphore, std::function<void(Semaphore::Permit)> run,
                       std::function<bool()> wanted = {});

}  // namespace mivo
