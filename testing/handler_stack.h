// Runs test code on a thread with a request handler's stack, to show that it fits.
#pragma once

#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

#include "sdk/mcp/conn.h"

namespace orvane::testkit {

// Runs `fn` on a new thread with the stack the plugin gives each request handler
// and waits for it.
inline void OnHandlerStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, mcp::detail::kHandlerStackBytes), 0);
  pthread_t t;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, trampoline, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace orvane::testkit
