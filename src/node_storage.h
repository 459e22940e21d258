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

}  // namespace tovelix
