// The waits of the test's own thread, counted through the fault hook of
// common/os: the waits on the port and the sleeps, each numbered, with an
// action a test hangs on the N-th of them instead of on a clock ("the phone
// answers when the receive first waits"). Other threads (a phone played in
// the same process) are not counted. Armed while it lives.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "common/os/os.h"

struct CountedWaits {
  uint32_t port = 0;    // waits on the port so far
  uint32_t sleeps = 0;  // sleeps so far
  // Run before the wait it numbers (n counts the waits of its class).
  std::function<void(uint32_t fault_class, uint32_t n)> before;

  CountedWaits() { os_fault_arm({OS_FAULT_PORT | OS_FAULT_SLEEP, OS_FAULT_WAIT, 0, 0, watch, this}); }
  ~CountedWaits() { os_fault_disarm(); }
  CountedWaits(const CountedWaits&) = delete;
  CountedWaits& operator=(const CountedWaits&) = delete;

 private:
  static void watch(void* context, uint32_t fault_class, uint32_t, uint32_t) {
    auto* w = static_cast<CountedWaits*>(context);
    if (std::this_thread::get_id() != w->thread_) return;
    uint32_t n = fault_class == OS_FAULT_PORT ? ++w->port : ++w->sleeps;
    if (w->before) w->before(fault_class, n);
  }
  std::thread::id thread_ = std::this_thread::get_id();
};
