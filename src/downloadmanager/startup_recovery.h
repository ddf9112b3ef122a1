// Says when the download folder is to be recovered from disk: once, after the catalogue was first
// loaded in this process (which may be at a later reload when the first load failed). The
// recovery itself never waits for or holds back downloads: it takes each content in the in-flight
// registry, so it never meets a fetch of the same content.
#pragma once

#include <mutex>

namespace downloadmanager {

class StartupRecovery {
 public:
  // The catalogue has been loaded: a recovery is owed.
  void Owe();
  // True for one caller after Owe: that caller recovers.
  bool Take();

 private:
  std::mutex m_;
  bool owed_ = false;
};

}  // namespace downloadmanager
