// A memory resource that hands out memory from a few large chunks and gives it all
// back at once, for the many small records of one request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <new>

namespace orvane {

// Allocation is a bump in the current chunk; freeing one allocation does nothing and
// the chunks go with the arena. Reserve lets a caller that knows what it is about to
// allocate have it in one chunk, so that a chunk is not left half used when a larger
// one follows. Not safe for concurrent use; it may be destroyed on any thread.
class Arena final : public std::pmr::memory_resource {
 public:
  // `chunk_bytes`: the least room of a chunk.
  explicit Arena(std::size_t chunk_bytes = std::size_t{16} << 10) : chunk_bytes_(chunk_bytes) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override {
    while (head_ != nullptr) {
      Chunk* next = head_->next;
      ::operator delete(head_);
      head_ = next;
    }
  }

  // The next `bytes` bytes of allocations (of at most the default alignment) come
  // from the current chunk, or from a new one that holds them all.
  void Reserve(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - cur_) < bytes) NewChunk(bytes);
  }

  // The chunks made and their bytes, for tests and measurements.
  std::size_t Chunks() const { return chunks_; }
  std::size_t ChunkBytes() const { return total_; }

 private:
  struct Chunk {
    Chunk* next;
  };
  // The start of a chunk's room: past its header, at the default alignment.
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static_assert(sizeof(Chunk) <= kHeader);

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    auto aligned = [align](char* p) {
      const std::uintptr_t u = reinterpret_cast<std::uintptr_t>(p);
      return reinterpret_cast<char*>((u + align - 1) & ~(std::uintptr_t{align} - 1));
    };
    char* p = cur_ != nullptr ? aligned(cur_) : nullptr;
    if (p == nullptr || bytes > static_cast<std::size_t>(end_ - p)) {
      NewChunk(bytes + align);
      p = aligned(cur_);
    }
    cur_ = p + bytes;
    return p;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  void NewChunk(std::size_t at_least) {
    const std::size_t room = std::max(at_least, chunk_bytes_);
    auto* c = static_cast<Chunk*>(::operator new(kHeader + room));
    c->next = head_;
    head_ = c;
    cur_ = reinterpret_cast<char*>(c) + kHeader;
    end_ = cur_ + room;
    total_ += kHeader + room;
    ++chunks_;
  }

  std::size_t chunk_bytes_;
  Chunk* head_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t total_ = 0;
  std::size_t chunks_ = 0;
};

}  // namespace orvane
