// The lookup behind the unwinder's _dl_find_object on glibc before 2.35, and (in
// builds with ORVANE_GLIBC_FLOOR) the definitions that stand in for glibc's own.
#include "sdk/support/glibc_floor.h"

// Any C library header says whether it is glibc.
#include <cstddef>

#if defined(__GLIBC__)
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>

namespace orvane::sys {

namespace {

struct Search {
  std::uintptr_t address;
  LoadedObject* out;
  bool found;
};

int VisitObject(dl_phdr_info* info, std::size_t /*size*/, void* data) {
  auto* s = static_cast<Search*>(data);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t lo = UINTPTR_MAX;
  std::uintptr_t hi = 0;
  const void* eh_frame = nullptr;
  bool holds = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      // A segment holds the address only within its own bytes, not the gaps between.
      if (s->address >= start && s->address < start + ph.p_memsz) holds = true;
      lo = start < lo ? start : lo;
      hi = start + ph.p_memsz > hi ? start + ph.p_memsz : hi;
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<const void*>(start);
    }
  }
  if (!holds) return 0;
  // As the loader counts the mapping: from the first segment's page to the last
  // segment's last byte.
  s->out->map_start = reinterpret_cast<const void*>(lo & ~(page - 1));
  s->out->map_end = reinterpret_cast<const void*>(hi);
  s->out->eh_frame = eh_frame;
  s->found = true;
  return 1;
}

}  // namespace

bool FindLoadedObject(const void* address, LoadedObject* out) {
  Search s{reinterpret_cast<std::uintptr_t>(address), out, false};
  ::dl_iterate_phdr(VisitObject, &s);
  return s.found;
}

}  // namespace orvane::sys

#if defined(ORVANE_GLIBC_FLOOR)
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>

#include <cerrno>

// glibc 2.35's struct dl_find_object where it has no data-relative base (every
// 64-bit system but i386's): the unwinder of the static libgcc reads eh_frame only.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the _dl_find_object stand-in knows the layout of x86_64 and aarch64 only"
#endif
#if defined(DLFO_STRUCT_HAS_EH_DBASE)
#error "ORVANE_GLIBC_FLOOR builds against the floor's C library headers, which have no _dl_find_object"
#endif
struct dl_find_object {
  unsigned long long dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long reserved[7];
};

extern "C" {

// libstdc++ takes its lock-free shortcuts while this is non-zero; glibc before 2.32
// has no such flag, so the runtime always takes the atomic path, which is always right.
char __libc_single_threaded = 0;  // NOLINT(bugprone-reserved-identifier)

// std::random_device's "arc4random" source (glibc 2.36). No program here uses
// random_device, so the linker drops it, but where another library (libedit's
// libbsd) offers arc4random the reference must still find a definition here.
uint32_t arc4random() {
  uint32_t v = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&v, sizeof v, 0);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
    if (n < 0 && errno != EINTR) break;
  }
  // Before Linux 3.17 there is no getrandom; the device gives the same bytes.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = ::read(fd, &v, sizeof v);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
  }
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint32_t>(t.tv_nsec) ^ static_cast<uint32_t>(t.tv_sec) ^ ::getpid();
}

// The static unwinder calls it for every frame of a throw; without it an exception
// could not be caught.
int _dl_find_object(void* address, dl_find_object* result) {  // NOLINT(bugprone-reserved-identifier)
  orvane::sys::LoadedObject o;
  if (!orvane::sys::FindLoadedObject(address, &o)) return -1;
  *result = dl_find_object{};
  result->dlfo_map_start = const_cast<void*>(o.map_start);
  result->dlfo_map_end = const_cast<void*>(o.map_end);
  result->dlfo_eh_frame = const_cast<void*>(o.eh_frame);
  return 0;
}

}  // extern "C"
#endif  // ORVANE_GLIBC_FLOOR

#else  // !__GLIBC__

namespace orvane::sys {
bool FindLoadedObject(const void* /*address*/, LoadedObject* /*out*/) { return false; }
}  // namespace orvane::sys

#endif
