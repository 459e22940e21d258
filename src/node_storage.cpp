#include "node_storage.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace tovelix {

constinit std::int32_t node_blocks_in_use = 0;

#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)
constinit RecordLists record_lists;
#endif

#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)
namespace {
constexpr std::size_t kLargeScratch = std::size_t{2} << 20;
}  // namespace
#endif

void* allocate_scratch(std::size_t bytes) {
#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)
    if (bytes >= kLargeScratch) {
        void* region =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) throw std::bad_alloc();
        madvise(region, bytes, MADV_HUGEPAGE);
        return region;
    }
#endif
    return ::operator new(bytes);
}

void deallocate_scratch(void* block, std::size_t bytes) noexcept {
#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)
    if (bytes >= kLargeScratch) {
        munmap(block, bytes);
        return;
    }
#endif
    ::operator delete(block, bytes);
}

void* reallocate_scratch(void* block, std::size_t old_bytes, std::size_t new_bytes) {
#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)
    if (old_bytes >= kLargeScratch && new_bytes >= kLargeScratch) {
        // The mapping keeps its huge-page advice wherever it moves. Shrinking
        // only unmaps the tail, in place.
        void* moved = mremap(block, old_bytes, new_bytes, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        return moved;
    }
#endif
    void* fresh = allocate_scratch(new_bytes);
    std::memcpy(fresh, block, old_bytes < new_bytes ? old_bytes : new_bytes);
    deallocate_scratch(block, old_bytes);
    return fresh;
}

#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)

constinit NodeChunks node_chunks;

// Every block is free but the header's, and the bits past the chunk's last
// block are never set.
NodeChunk::NodeChunk() noexcept {
    for (std::uint32_t w = 0; w < kWords; ++w) free_bits[w] = ~std::uint64_t{0};
    for (std::uint32_t b = 0; b < kHeaderBlocks; ++b) {
        free_bits[b / 64] &= ~(std::uint64_t{1} << (b % 64));
    }
    if (kBlocks % 64 != 0) free_bits[kWords - 1] &= (std::uint64_t{1} << (kBlocks % 64)) - 1;
}

static_assert(sizeof(NodeChunk) <= NodeChunk::kHeaderBlocks * kNodeBlock);

namespace {

void link(NodeChunks& chunks, NodeChunk* c) noexcept {
    c->open = c->settled = true;
    c->prev_open = nullptr;
    c->next_open = chunks.open_chunks;
    if (chunks.open_chunks != nullptr) chunks.open_chunks->prev_open = c;
    chunks.open_chunks = c;
}

void unlink(NodeChunks& chunks, NodeChunk* c) noexcept {
    if (!c->open) return;
    c->open = c->settled = false;
    if (c->prev_open != nullptr)
        c->prev_open->next_open = c->next_open;
    else
        chunks.open_chunks = c->next_open;
    if (c->next_open != nullptr) c->next_open->prev_open = c->prev_open;
    c->prev_open = c->next_open = nullptr;
}

// A fresh chunk, aligned to its size.
void* map_chunk() {
    constexpr std::size_t kChunk = NodeChunk::kSize;
    void* region =
        mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(region);
    const auto aligned = (start + kChunk - 1) & ~(kChunk - 1);
    if (aligned > start) munmap(region, aligned - start);
    const auto end = start + 2 * kChunk;
    if (end > aligned + kChunk)
        munmap(reinterpret_cast<void*>(aligned + kChunk), end - aligned - kChunk);
    void* chunk = reinterpret_cast<void*>(aligned);
    madvise(chunk, kChunk, MADV_HUGEPAGE);
    return chunk;
}

NodeChunk* next_chunk(NodeChunks& chunks) {
    if (NodeChunk* c = chunks.open_chunks) {
        unlink(chunks, c);
        c->cursor = 0;
        return c;
    }
    if (chunks.spare_count > 0) return new (chunks.spares[--chunks.spare_count]) NodeChunk{};
    return new (map_chunk()) NodeChunk{};
}

// An empty chunk is kept for the next graph, up to kMaxSpares of them: a
// training loop that builds and drops a graph of a few hundred thousand nodes
// on every step then reuses warm memory instead of paying for fresh, zeroed
// pages each time. Beyond that reserve the chunk goes back to the system at
// once, so that freeing a huge graph gives its memory back (resident and
// address space alike). munmap needs no memory of its own, so this cannot
// fail half-way.
void retire(NodeChunks& chunks, NodeChunk* c) noexcept {
    c->~NodeChunk();
    if (chunks.spare_count < NodeChunks::kMaxSpares) {
        chunks.spares[chunks.spare_count++] = c;
        return;
    }
    munmap(c, NodeChunk::kSize);
}

}  // namespace

// Called with the stretch used up: takes the next one, from the run or from
// a new run of the current chunk or another, and hands out its first block
// as allocate_node_block does. (Handing the block out here rather than
// returning the stretch to the inline path keeps that path shorter.)
void* NodeChunks::allocate_slow() {
    while (run == 0) {
        if (current == nullptr) {
            current = next_chunk(*this);
            current->settled = true;
        }
        NodeChunk* c = current;
        while (c->cursor < NodeChunk::kWords && c->free_bits[c->cursor] == 0) ++c->cursor;
        if (const std::uint64_t taken = c->take_run()) {
            run = taken;
            run_base = c->word_base(c->cursor);
            break;
        }
        // Nothing free from the cursor on: set the chunk aside (it is reused
        // from its start once it has room again) and go on with another.
        current = nullptr;
        c->settled = false;
        if (c->live < NodeChunk::kUsable) link(*this, c);
    }
    take_stretch();
    char* const block = next;
    next += kNodeBlock;
    return block;
}

// The block has been given back to `c` already.
void NodeChunks::deallocate_slow(NodeChunk* c) noexcept {
    if (c == current) {
        c->cursor = 0;  // empty: start again from the front
        return;
    }
    if (c->live == 0) {
        unlink(*this, c);
        retire(*this, c);
    } else {
        link(*this, c);
    }
}

#endif

}  // namespace tovelix
