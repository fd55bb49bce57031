// Detached task threads with a bounded stack.
#include "sdk/support/thread.h"

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace orvane {

namespace {
void* runDetached(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

Error StartDetached(std::size_t stack_bytes, std::function<void()> fn) {
  std::function<void()>* arg = nullptr;
  try {
    arg = new std::function<void()>(std::move(fn));
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (rc == 0) rc = pthread_create(&t, &attr, &runDetached, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete arg;
    return Error(std::error_code(rc, std::generic_category()).message());
  }
  return {};
}

}  // namespace orvane
