#include "node_storage.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tovelix {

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

#if defined(TOVELIX_PLAIN_NODE_ALLOCATION)

void* allocate_node_block() { return ::operator new(kNodeBlock); }
void deallocate_node_block(void* block) noexcept { ::operator delete(block); }

#else

namespace {

class NodeChunks {
public:
    static constexpr std::size_t kBlock = kNodeBlock;
    static constexpr std::size_t kChunk = std::size_t{2} << 20;
    static constexpr std::uint32_t kBlocks = static_cast<std::uint32_t>(kChunk / kBlock);

    void* allocate() {
        for (;;) {
            if (current == nullptr) current = next_chunk();
            if (void* block = current->take()) return block;
            // Nothing free from the cursor on: set the chunk aside (it is
            // reused from its start once it has room again) and go on with
            // another.
            Chunk* full = current;
            current = nullptr;
            if (full->live < Chunk::kUsable) link(full);
        }
    }

    void deallocate(void* block) noexcept {
        Chunk* c = chunk_of(block);
        c->give_back(block);
        if (c == current) {
            if (c->live == 0) c->cursor = 0;  // start again from the front
            return;
        }
        if (c->live == 0) {
            unlink(c);
            retire(c);
        } else if (!c->open) {
            link(c);
        }
    }

private:
    // The chunk's first blocks hold this header, with one bit per block that
    // is free. Blocks are handed out in address order from a cursor, so that
    // nodes made one after another lie one after another, whatever order
    // earlier graphs died in.
    struct Chunk {
        static constexpr std::uint32_t kWords = (kBlocks + 63) / 64;
        // The fields before the bitmap take less than one block.
        static constexpr std::uint32_t kHeaderBlocks =
            static_cast<std::uint32_t>(1 + (kWords * 8 + kBlock - 1) / kBlock);
        static constexpr std::uint32_t kUsable = kBlocks - kHeaderBlocks;

        std::uint32_t live = 0;
        std::uint32_t cursor = 0;    // first bitmap word that may have a free block
        Chunk* prev_open = nullptr;  // the list of chunks, other than the
        Chunk* next_open = nullptr;  // current one, that have room
        bool open = false;
        std::uint64_t free_bits[kWords];

        // Every block is free but the header's, and the bits past the
        // chunk's last block are never set.
        Chunk() noexcept {
            for (std::uint32_t w = 0; w < kWords; ++w) free_bits[w] = ~std::uint64_t{0};
            for (std::uint32_t b = 0; b < kHeaderBlocks; ++b) {
                free_bits[b / 64] &= ~(std::uint64_t{1} << (b % 64));
            }
            if (kBlocks % 64 != 0)
                free_bits[kWords - 1] &= (std::uint64_t{1} << (kBlocks % 64)) - 1;
        }

        void* take() noexcept {
            while (cursor < kWords && free_bits[cursor] == 0) ++cursor;
            if (cursor == kWords) return nullptr;
            const auto bit = static_cast<std::uint32_t>(__builtin_ctzll(free_bits[cursor]));
            free_bits[cursor] &= free_bits[cursor] - 1;
            ++live;
            return reinterpret_cast<char*>(this) + (std::size_t{cursor} * 64 + bit) * kBlock;
        }

        void give_back(void* block) noexcept {
            const auto index = static_cast<std::uint32_t>(
                (reinterpret_cast<char*>(block) - reinterpret_cast<char*>(this)) / kBlock);
            free_bits[index / 64] |= std::uint64_t{1} << (index % 64);
            --live;
        }
    };

    static_assert(sizeof(Chunk) <= Chunk::kHeaderBlocks * kBlock);

    static Chunk* chunk_of(void* block) noexcept {
        return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunk - 1));
    }

    Chunk* next_chunk() {
        if (open_chunks != nullptr) {
            Chunk* c = open_chunks;
            unlink(c);
            c->cursor = 0;
            return c;
        }
        if (spare_count > 0) return new (spares[--spare_count]) Chunk{};
        return new (map_chunk()) Chunk{};
    }

    // A fresh chunk, aligned to its size so that a block finds its header by
    // masking its address.
    static void* map_chunk() {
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

    // An empty chunk is kept for the next graph, up to kMaxSpares of them:
    // a training loop that builds and drops a graph of a few hundred thousand
    // nodes on every step then reuses warm memory instead of paying for
    // fresh, zeroed pages each time. Beyond that reserve the chunk goes back
    // to the system at once, so that freeing a huge graph gives its memory
    // back (resident and address space alike). munmap needs no memory of its
    // own, so this cannot fail half-way.
    void retire(Chunk* c) noexcept {
        c->~Chunk();
        if (spare_count < kMaxSpares) {
            spares[spare_count++] = c;
            return;
        }
        munmap(c, kChunk);
    }

    void link(Chunk* c) noexcept {
        c->open = true;
        c->prev_open = nullptr;
        c->next_open = open_chunks;
        if (open_chunks != nullptr) open_chunks->prev_open = c;
        open_chunks = c;
    }

    void unlink(Chunk* c) noexcept {
        if (!c->open) return;
        c->open = false;
        if (c->prev_open != nullptr)
            c->prev_open->next_open = c->next_open;
        else
            open_chunks = c->next_open;
        if (c->next_open != nullptr) c->next_open->prev_open = c->prev_open;
        c->prev_open = c->next_open = nullptr;
    }

    // 16 chunks of 2 MiB: room for about 830,000 nodes.
    static constexpr int kMaxSpares = 16;
    Chunk* current = nullptr;
    Chunk* open_chunks = nullptr;
    void* spares[kMaxSpares] = {};
    int spare_count = 0;
};

// Never destroyed: nodes held by other static objects are released during
// process exit, after this file's own statics are gone.
NodeChunks& node_chunks() {
    static auto* chunks = new NodeChunks();
    return *chunks;
}

}  // namespace

void* allocate_node_block() { return node_chunks().allocate(); }
void deallocate_node_block(void* block) noexcept { node_chunks().deallocate(block); }
#endif

}  // namespace tovelix
