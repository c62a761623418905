// The vantle program: compiles every .vt template under the folders it is
// given into a sibling Python module.
#include <new>

#include "driver/driver.h"
#include "util/util.h"

int main(int argc, char** argv) { return vantle::RunVantle(argc, argv); }

// The program's new and delete go to a small-block heap: a run allocates
// hundreds of thousands of short strings, vectors and table nodes, and the
// general allocator spends more time on them than the compiler spends on
// most of its steps. Not under AddressSanitizer, whose own new and delete
// do its checking.
#ifndef VANTLE_ADDRESS_SANITIZED
namespace {

// 1 GiB of address space; only the pages used are ever taken.
constexpr std::size_t kHeapRange = std::size_t{1} << 30;

// Never destroyed: destructors that run at exit may still free blocks.
union TProgramHeap {
  constexpr TProgramHeap() : Heap(kHeapRange) {}
  ~TProgramHeap() {}
  vantle::TSmallHeap Heap;
};
constinit TProgramHeap ProgramHeap;

void* AllocateOrNull(std::size_t size) noexcept { return ProgramHeap.Heap.Allocate(size); }

// As the standard operator new: retry through the new-handler, else throw.
void* AllocateOrThrow(std::size_t size) {
  while (true) {
    if (void* block = AllocateOrNull(size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Free(void* block) noexcept { ProgramHeap.Heap.Free(block); }

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
#endif
