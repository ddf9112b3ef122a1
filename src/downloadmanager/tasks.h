// Background tasks of the download path (downloads, purge passes, serve counts): each runs on a
// thread of its own, detached from whoever started it, so it outlives the request or the run
// cycle that asked for it. The tasks are counted so that a test or an orderly exit can wait for
// them.
#pragma once

#include <chrono>
#include <functional>

namespace downloadmanager {

// Starts `fn` as a background task. A fault escaping `fn` is caught and dropped (every task logs
// its own faults first). False when the system refused a new thread; `fn` then did not run.
bool Go(std::function<void()> fn);

// Number of tasks started by Go that have not ended.
int RunningTasks();

// Waits until no task started by Go is running; false when `timeout` passed first.
bool WaitTasks(std::chrono::steady_clock::duration timeout);

}  // namespace downloadmanager
