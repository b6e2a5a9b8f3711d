// A record too large for the stack, held for one task in memory of its own
// that goes back to the system when the task is done. Memory the stack reached
// stays with the process for good, and so does the heap's below its top; a
// record of tens of kilobytes read aside for a moment (the client's init data)
// would otherwise stay resident for the whole run.
#ifndef GK_SUPPORT_SCRATCH_H
#define GK_SUPPORT_SCRATCH_H

#include <stddef.h>

#include <new>

// `size` bytes of fresh zeroed memory in pages of their own, or null when the
// system gives none. Thread-safe.
void* map_scratch(size_t size);
// Gives back what map_scratch(size) returned. Thread-safe.
void unmap_scratch(void* memory, size_t size);

// One default-constructed T, in pages of its own (on the heap when the system
// gives none) for the life of this object. One thread at a time.
template <typename T>
class SCRATCH {
 public:
  SCRATCH() : memory_(map_scratch(sizeof(T))), record_(nullptr) {
    if (!memory_) {
      record_ = new T();
      return;
    }
    try {
      record_ = new (memory_) T();
    } catch (...) {
      unmap_scratch(memory_, sizeof(T));
      throw;
    }
  }
  ~SCRATCH() {
    if (!memory_) {
      delete record_;
      return;
    }
    record_->~T();
    unmap_scratch(memory_, sizeof(T));
  }
  SCRATCH(const SCRATCH&) = delete;
  SCRATCH& operator=(const SCRATCH&) = delete;

  T& operator*() const { return *record_; }
  T* operator->() const { return record_; }

 private:
  void* memory_;
  T* record_;
};

#endif  // GK_SUPPORT_SCRATCH_H
