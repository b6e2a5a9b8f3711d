/*
 * Wraps mmap and munmap for whole private pages, reporting a failed mapping as null.
 */
#include "support/scratch.h"

#include <sys/mman.h>

void* map_scratch(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_scratch(void* memory, size_t size) { munmap(memory, size); }
