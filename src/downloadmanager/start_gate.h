// Holds downloads back while the files a previous run of the process left behind are swept away,
// so that the sweep never meets a download writing or finishing at the same time.
#pragma once

#include <condition_variable>
#include <mutex>

namespace downloadmanager {

class StartGate {
 public:
  // Downloads that reach Wait from now on wait until Open.
  void Close();
  // True for one caller while the gate is closed: that caller sweeps and then opens it.
  bool TakeSweep();
  void Open();
  void Wait();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool taken_ = false;
};

// The process's gate: closed once, before the first service of the process starts, and opened by
// that service's first sweep of the download folder.
StartGate& ProcessStartGate();

}  // namespace downloadmanager
