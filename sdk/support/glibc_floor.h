// Stand-ins for the glibc functions newer than 2.31 that the statically linked C++
// runtime calls, so that release binaries load on glibc 2.31 (Debian 11) and later.
#pragma once

namespace orvane::sys {

// The loaded object (program or shared library) whose mapping holds an address:
// where its mapping starts and ends and where its unwind table header
// (PT_GNU_EH_FRAME) sits, as glibc 2.35's _dl_find_object reports them.
struct LoadedObject {
  const void* map_start = nullptr;
  const void* map_end = nullptr;
  const void* eh_frame = nullptr;
};

// Finds the object holding `address` by walking the loaded objects
// (dl_iterate_phdr, which every glibc has). False when no object holds it.
bool FindLoadedObject(const void* address, LoadedObject* out);

}  // namespace orvane::sys
