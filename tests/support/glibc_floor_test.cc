// The loaded-object lookup that stands in for _dl_find_object on glibc before 2.35,
// checked against glibc's own where it has one.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "sdk/support/glibc_floor.h"

namespace {

// The stand-in goes only into the x86_64 release programs (the glibc 2.31 build). On
// arm64 under qemu-aarch64 the loader's end of this program's own mapping is not the
// end of its last segment, since the emulator maps the program; an arm64 floor build
// would have to settle that on a real machine first.
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 35) && defined(__x86_64__)

int FunctionOfThisProgram() { return 7; }

TEST(GlibcFloor, FindsTheObjectAsTheLoaderDoes) {
  int on_stack = 0;
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  struct Case {
    std::string what;
    const void* address;
  };
  const Case cases[] = {
      {"a function of this program", reinterpret_cast<const void*>(&FunctionOfThisProgram)},
      {"a function of the C library", reinterpret_cast<const void*>(&::getpid)},
      {"a function of the C++ library", reinterpret_cast<const void*>(&std::terminate)},
      {"read-only data of this program", "a literal"},
      {"the stack", &on_stack},
      {"an anonymous mapping", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object want{};
    const bool loader_found = ::_dl_find_object(const_cast<void*>(c.address), &want) == 0;
    orvane::sys::LoadedObject got;
    ASSERT_EQ(orvane::sys::FindLoadedObject(c.address, &got), loader_found);
    if (!loader_found) continue;
    EXPECT_EQ(got.map_start, want.dlfo_map_start);
    EXPECT_EQ(got.map_end, want.dlfo_map_end);
    EXPECT_EQ(got.eh_frame, want.dlfo_eh_frame);
    EXPECT_NE(got.eh_frame, nullptr);
  }
  ::munmap(page, 4096);
}

#endif

}  // namespace
