// A reusable object per thread (an encoding buffer, a small cache) that a thread
// can first touch without risking the process.
//
// Not a C++ thread_local: the first touch of one with a destructor registers that
// destructor for the thread, and when the allocation for that fails (a tight
// address-space limit, a new handler thread) the C library ends the whole process.
// A POSIX key's destructor is filed once for all threads; the object itself is made
// with new, so running out of memory is a std::bad_alloc that fails one request.
#pragma once

#include <pthread.h>

#include <new>

namespace orvane {

// Make it once and keep it for the process (a function-local static: its
// destructor is trivial, so nothing is filed at exit either). Get is safe from any
// thread; each thread's object is deleted when that thread ends.
template <class T>
class ThreadCache {
 public:
  ThreadCache() noexcept : ok_(pthread_key_create(&key_, &Destroy) == 0) {}
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  // Keeps the key: a thread may still end after static objects are destroyed.
  ~ThreadCache() = default;

  // The calling thread's object, made on its first call. std::bad_alloc when it
  // cannot be made or filed (no key left, no memory).
  T& Get() {
    if (!ok_) throw std::bad_alloc();
    if (void* p = pthread_getspecific(key_)) return *static_cast<T*>(p);
    T* obj = new T();
    if (pthread_setspecific(key_, obj) != 0) {
      delete obj;
      throw std::bad_alloc();
    }
    return *obj;
  }

 private:
  static void Destroy(void* p) { delete static_cast<T*>(p); }

  pthread_key_t key_{};
  bool ok_;
};

}  // namespace orvane
