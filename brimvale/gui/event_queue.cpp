/*
 * Implements the mutex-guarded FIFO that carries tagged events from workers to the window, and a
 * worker thread that runs its body once, names itself where pthreads exist, and clears a shared
 * alive flag when the body returns.
 */
#include "brimvale/gui/event_queue.h"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace brimvale::gui {

void EventQueue::put(std::string tag, EventPayload payload) {
  std::lock_guard lock(mutex_);
  events_.push_back(Event{std::move(tag), std::move(payload)});
}

std::optional<Event> EventQueue::take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventQueue::empty() const {
  std::lock_guard lock(mutex_);
  return events_.empty();
}

WorkerThread::WorkerThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), alive_(std::make_shared<std::atomic<bool>>(true)) {
  // The lambda holds its own copy of the alive pointer, so the flag stays valid even after a
  // detached WorkerThread is destroyed.
  thread_ = std::thread([alive = alive_, name = name_, body = std::move(body)] {
#ifndef _WIN32
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    body();
    alive->store(false);
  });
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace brimvale::gui
