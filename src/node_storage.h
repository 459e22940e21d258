// Node storage: where the 64-byte blocks that hold a node and its
// shared-ownership control block come from.
#pragma once

#include <cstddef>
#include <memory>

namespace tovelix {

// A node and its shared-ownership control block are one 64-byte block, and
// blocks come from 2 MiB chunks: nodes made one after another lie next to each
// other in memory, one cache line each, which is what keeps a backward pass
// over millions of nodes close to memory speed. A chunk whose nodes are all
// gone is kept for the next graph, up to a small reserve; beyond it, chunks
// go back to the system (see retire). Under AddressSanitizer every
// block is a plain allocation, so that a stray access to a destroyed node is
// still reported.
#if defined(__SANITIZE_ADDRESS__)
#define TOVELIX_PLAIN_NODE_ALLOCATION 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVELIX_PLAIN_NODE_ALLOCATION 1
#endif
#endif

inline constexpr std::size_t kNodeBlock = 64;

// One block from the node chunks; throws std::bad_alloc when no chunk can be
// mapped. Returning a block never fails and never allocates.
void* allocate_node_block();
void deallocate_node_block(void* block) noexcept;

// Hands out node blocks for std::allocate_shared; anything else (never the
// case for nodes) goes to the ordinary allocator.
template <class T>
struct NodeAllocator {
    using value_type = T;
    NodeAllocator() = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}

    static constexpr bool kPooled =
#if defined(TOVELIX_PLAIN_NODE_ALLOCATION)
        false;
#else
        sizeof(T) <= kNodeBlock && alignof(T) <= kNodeBlock;
#endif

    T* allocate(std::size_t n) {
        if (kPooled && n == 1) return static_cast<T*>(allocate_node_block());
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (kPooled && n == 1) {
            deallocate_node_block(p);
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const NodeAllocator&, const NodeAllocator&) noexcept { return true; }
};

}  // namespace tovelix
