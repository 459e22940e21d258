// Node storage: where the blocks that hold nodes come from.
#pragma once

#include <cstddef>

namespace tovelix {

// Nodes are blocks of kNodeBlock bytes from 2 MiB chunks: nodes made one after
// another lie next to each other in memory, which is what keeps a backward
// pass over millions of nodes close to memory speed. A chunk whose nodes are
// all gone is kept for the next graph, up to a small reserve; beyond it,
// chunks go back to the system (see retire). Under AddressSanitizer every
// block is a plain allocation, so that a stray access to a destroyed node is
// still reported.
#if defined(__SANITIZE_ADDRESS__)
#define TOVELIX_PLAIN_NODE_ALLOCATION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVELIX_PLAIN_NODE_ALLOCATION 1
#endif
#endif

// The size of a Node (node.h checks that it fits), a multiple of its 8-byte
// alignment.
inline constexpr std::size_t kNodeBlock = 40;

// One block for a node; throws std::bad_alloc when no chunk can be mapped.
// Returning a block never fails and never allocates.
void* allocate_node_block();
void deallocate_node_block(void* block) noexcept;

// Memory for the backward pass's work lists, which grow to one entry per node
// of the graph. A large list (2 MiB and more) is mapped on its own and asked
// to be backed by huge pages: a pass over a graph of millions of nodes then
// takes a few page faults for its lists instead of thousands, and the memory
// goes back to the system as soon as the list is freed. Smaller lists use the
// ordinary allocator.
void* allocate_scratch(std::size_t bytes);
void deallocate_scratch(void* block, std::size_t bytes) noexcept;

template <class T>
struct ScratchAllocator {
    using value_type = T;
    ScratchAllocator() = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_scratch(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { deallocate_scratch(p, n * sizeof(T)); }
    friend bool operator==(const ScratchAllocator&, const ScratchAllocator&) noexcept {
        return true;
    }
};

}  // namespace tovelix
