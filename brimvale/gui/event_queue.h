#pragma once
// The one boundary between worker threads and the window: workers put tagged events on an
// unbounded FIFO queue, and only the window's thread takes them, in the order they were put.
// Workers never touch a widget.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "brimvale/example_data/example_data.h"
#include "brimvale/gui_services/analysis_service.h"
#include "brimvale/gui_services/bundle.h"
#include "brimvale/updates/updates.h"

namespace brimvale::gui {

using ResultBundlePtr = std::shared_ptr<ResultBundle>;

// What an event carries: a progress report, a finished result, a failure, or a flag.
using EventPayload = std::variant<std::monostate, bool, std::exception_ptr, ProgressUpdate, ResultBundlePtr,
                                  DownloadProgress, ExampleInstallResult, UpdateCheckResult>;

struct Event {
  std::string tag;
  EventPayload payload;
};

class EventQueue {
 public:
  void put(std::string tag, EventPayload payload = {});
  // The oldest event, without waiting; absent when the queue is empty.
  std::optional<Event> take();
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Event> events_;
};

// A named background thread whose liveness the window can ask for. The body's end (after
// its last event) makes it not alive. Destroying a worker waits for it unless it was
// detached; the window sets a worker's cancel flag before that.
class WorkerThread {
 public:
  WorkerThread(std::string name, std::function<void()> body);
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool alive() const { return alive_->load(); }
  const std::string& name() const { return name_; }
  // Lets the thread run on by itself (it then ends with the process).
  void detach();

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::thread thread_;
};

}  // namespace brimvale::gui
