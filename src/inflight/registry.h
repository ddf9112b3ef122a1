// The in-flight download registry: one entry per content (checksum type and value) whose fetch is
// queued or running in this process, holding the requests that wait for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.h"
#include "model/model.h"
#include "runtime/logger/logger.h"

namespace inflight {

// One request for a package that a fetch of its content answers: the URL to try, who asked and
// with which headers.
struct FetchRequest {
  std::string URL;
  std::string EndpointId;
  model::HeaderMap Headers;
  // Fetch this URL again even when the content is hosted already.
  bool Force = false;
};

// The fetch of one content (checksum type and value) queued or running in this process, and the
// requests that joined it in order of arrival, one per URL. One job owns the entry and answers
// every request of it; a request that joins takes no worker and waits for nothing.
class Entry {
 public:
  bool HasURL(const std::string& url) const;
  void Join(FetchRequest req) { requests_.push_back(std::move(req)); }
  const std::vector<FetchRequest>& Requests() const { return requests_; }
  std::vector<std::string> URLs() const;

 private:
  std::vector<FetchRequest> requests_;
};

// A content is in the registry from the moment its fetch is queued (or the
// start-up pass takes it) until the job that owns it ends it; no other fetch of that content runs
// meanwhile, and nothing else writes into its package folder.
class Registry {
 public:
  virtual ~Registry() = default;
  // Joins `req` to the fetch of its content. True when no fetch of the content was queued or
  // running: the caller owns the new one and ends it with RemoveEntry (or Drop). "already exists"
  // when a request with this URL has joined already (nothing changes).
  virtual errors::Result<bool> AddEntry(const std::string& checksumType,
                                        const std::string& checksum, FetchRequest req) = 0;
  // Takes the content with no request: true when no fetch of it was queued or running.
  virtual bool Reserve(const std::string& checksumType, const std::string& checksum) = 0;
  // The requests joined so far, in order of arrival: a copy made under the registry's lock.
  virtual std::vector<FetchRequest> Requests(const std::string& checksumType,
                                             const std::string& checksum) = 0;
  // Ends the content's fetch when no request joined beyond the first `handled`; false, and the
  // fetch still owned by the caller, when more have joined since.
  virtual bool RemoveEntry(const std::string& checksumType, const std::string& checksum,
                           std::size_t handled) = 0;
  // Ends the content's fetch whatever joined it (a job that never ran).
  virtual void Drop(const std::string& checksumType, const std::string& checksum) = 0;
  // Whether a request with `url` has joined the content's fetch.
  virtual bool HasURL(const std::string& checksumType, const std::string& checksum,
                      const std::string& url) = 0;
  // How many requests have joined the content's fetch (0 when none is queued or running).
  virtual std::size_t Joined(const std::string& checksumType, const std::string& checksum) = 0;
  // Whether a fetch of the content is queued or running in this process.
  virtual bool HasContent(const std::string& checksumType, const std::string& checksum) = 0;
};

// A new, empty registry.
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<logger::Log> log);

}  // namespace inflight
