// The stack size the calling thread was started with, for the tests of task threads.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace orvane::testkit {

inline std::size_t CurrentStackBytes() {
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &size);
    (void)pthread_attr_destroy(&attr);
  }
  return size;
}

}  // namespace orvane::testkit
