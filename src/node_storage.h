// Node storage: where the blocks that hold nodes come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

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

// The size of a Node (node.cpp checks that it fits), a multiple of its 8-byte
// alignment and a power of two, so that a block's index in its chunk is a
// shift of its offset.
inline constexpr std::size_t kNodeBlock = 32;
static_assert((kNodeBlock & (kNodeBlock - 1)) == 0);

// Note [Prefetching small graphs]
// The backward pass and the teardown ask for the memory of nodes ahead of
// their use, which is what keeps a walk over millions of nodes at memory
// speed. With fewer than kPrefetchFromNodes nodes alive (8 MiB of nodes),
// a graph that was just built or just walked is still in the caches, and
// the requests are only instructions, which bought no time on a training
// step (bench/README.md has the figures). Both then go without.
inline constexpr std::int32_t kPrefetchFromNodes = std::int32_t{1} << 18;

// One block for a node; throws std::bad_alloc when no chunk can be mapped.
// Returning a block never fails and never allocates. Both are inline for the
// common case, a block taken from or given back to a chunk that stays where
// it is; the rest is in node_storage.cpp.
inline void* allocate_node_block();
inline void deallocate_node_block(void* block) noexcept;

// The blocks handed out and not given back yet, counted as blocks leave the
// storage: one by one with plain allocation, a run at a time from chunks
// (see NodeChunks::run). A node is made in its block as soon as the block
// is had, without failing, and the block goes back as the node dies, so
// blocks_in_use() is the number of nodes alive (live_nodes).
extern constinit std::int32_t node_blocks_in_use;
inline std::int32_t blocks_in_use() noexcept;

#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)

// A chunk of 2 MiB, aligned to its size so that a block finds its chunk by
// masking its address. Its first blocks hold this header, with one bit per
// block that is free. Blocks are handed out in address order from a cursor,
// so that nodes made one after another lie one after another, whatever order
// earlier graphs died in.
struct NodeChunk {
    static constexpr std::size_t kSize = std::size_t{2} << 20;
    static constexpr std::uint32_t kBlocks = static_cast<std::uint32_t>(kSize / kNodeBlock);
    static constexpr std::uint32_t kWords = (kBlocks + 63) / 64;
    // The fields before the bitmap take less than one block.
    static constexpr std::uint32_t kHeaderBlocks =
        static_cast<std::uint32_t>(1 + (kWords * 8 + kNodeBlock - 1) / kNodeBlock);
    static constexpr std::uint32_t kUsable = kBlocks - kHeaderBlocks;

    std::uint32_t live = 0;
    std::uint32_t cursor = 0;        // first bitmap word that may have a free block
    NodeChunk* prev_open = nullptr;  // the list of chunks, other than the
    NodeChunk* next_open = nullptr;  // current one, that have room
    bool open = false;
    // The current chunk or an open one: a block given back to it only
    // changes its bitmap and its count, unless it was the last (one test for
    // both, on every block given back).
    bool settled = false;
    std::uint64_t free_bits[kWords];

    NodeChunk() noexcept;

    static NodeChunk* of(void* block) noexcept {
        return reinterpret_cast<NodeChunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSize - 1));
    }

    // Takes every free block of the cursor's word out of the bitmap, counted
    // as used, and returns their bits, 0 when the word has none.
    std::uint64_t take_run() noexcept {
        if (cursor >= kWords) return 0;
        const std::uint64_t word = std::exchange(free_bits[cursor], 0);
        const int blocks = __builtin_popcountll(word);
        live += static_cast<std::uint32_t>(blocks);
        node_blocks_in_use += blocks;
        return word;
    }
    char* word_base(std::uint32_t w) noexcept {
        return reinterpret_cast<char*>(this) + std::size_t{w} * 64 * kNodeBlock;
    }

    void give_back(void* block) noexcept {
        const auto index = static_cast<std::uint32_t>(
            (reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(this)) /
            kNodeBlock);
        free_bits[index / 64] |= std::uint64_t{1} << (index % 64);
        --live;
    }
};

// The chunks in use: the current one, which new blocks come from, the others
// that have room, and a reserve of empty ones. One instance, never destroyed
// (nothing to destroy): nodes held by static objects die during process exit.
struct NodeChunks {
    NodeChunk* current = nullptr;
    NodeChunk* open_chunks = nullptr;
    // The free blocks of one bitmap word of the current chunk, taken out of
    // the bitmap together (a run) and handed out a stretch of neighbouring
    // blocks at a time: the blocks [next, limit), then those left in `run`
    // (bit i: the block at run_base + i blocks). A word whose blocks are all
    // free, as they mostly are, is one stretch of 64. The chunk counts a run
    // as used from the moment it is taken, so a chunk with a run is never
    // empty and is only set aside once the run is used up; so does
    // node_blocks_in_use, from which blocks_in_use takes the blocks not
    // handed out yet. Handing out a block then needs neither the chunk nor
    // its cursor, nor a count, nor a bit: it is the next of the stretch.
    char* next = nullptr;
    char* limit = nullptr;
    std::uint64_t run = 0;
    char* run_base = nullptr;

    // Takes the lowest stretch of neighbouring blocks out of `run`, which
    // has one, and makes it [next, limit).
    void take_stretch() noexcept {
        const int first = __builtin_ctzll(run);
        const std::uint64_t from_first = run >> first;
        const int length = ~from_first == 0 ? 64 - first : __builtin_ctzll(~from_first);
        run = length + first == 64 ? 0 : run & (~std::uint64_t{0} << (first + length));
        next = run_base + static_cast<std::size_t>(first) * kNodeBlock;
        limit = next + static_cast<std::size_t>(length) * kNodeBlock;
    }

    // 16 chunks of 2 MiB: room for about 1,040,000 nodes.
    static constexpr int kMaxSpares = 16;
    void* spares[kMaxSpares] = {};
    int spare_count = 0;

    void* allocate_slow();
    void deallocate_slow(NodeChunk* c) noexcept;
};
extern constinit NodeChunks node_chunks;

inline void* allocate_node_block() {
    if (char* const block = node_chunks.next; block != node_chunks.limit) [[likely]] {
        node_chunks.next = block + kNodeBlock;
        return block;
    }
    return node_chunks.allocate_slow();
}

inline std::int32_t blocks_in_use() noexcept {
    return node_blocks_in_use - __builtin_popcountll(node_chunks.run) -
           static_cast<std::int32_t>((node_chunks.limit - node_chunks.next) /
                                     static_cast<std::ptrdiff_t>(kNodeBlock));
}

// The common cases: a block of the current chunk that leaves others alive in
// it, and a block of a chunk already on the open list that is not its last.
inline void deallocate_node_block(void* block) noexcept {
    --node_blocks_in_use;
    NodeChunk* c = NodeChunk::of(block);
    c->give_back(block);
    if (c->live != 0 && c->settled) [[likely]]
        return;
    node_chunks.deallocate_slow(c);
}

#else

inline void* allocate_node_block() {
    void* block = ::operator new(kNodeBlock);
    ++node_blocks_in_use;
    return block;
}
inline std::int32_t blocks_in_use() noexcept { return node_blocks_in_use; }
inline void deallocate_node_block(void* block) noexcept {
    --node_blocks_in_use;
    ::operator delete(block);
}

#endif

// Note [Record storage]
// A neuron's call made as one node has a record, and the calls of a layer
// share a list of its inputs (node_call.h): thousands of blocks per training
// step, in the few sizes that the network's layer widths give, each freed by
// the next step's teardown. So blocks are kept for reuse on a free list per
// size class, kRecordGrain bytes apart, up to kRecordClasses classes; a block
// given back joins its class's list, first word the link, unless the lists
// already hold kRecordReserve bytes, and a block asked for is the first of
// its list if there is one. Larger blocks, and every block under
// AddressSanitizer (so that a stray access to a freed record is still
// reported), come from the ordinary allocator.
inline constexpr std::size_t kRecordGrain = 32;
inline constexpr std::size_t kRecordClasses = 64;  // blocks of up to 2 KiB
inline constexpr std::size_t kRecordReserve = std::size_t{8} << 20;

// A block of at least `bytes` bytes, aligned as operator new aligns; throws
// std::bad_alloc when memory is short. Giving it back, with the same size,
// never fails and never allocates.
inline void* allocate_record(std::size_t bytes);
inline void deallocate_record(void* block, std::size_t bytes) noexcept;

#if !defined(TOVELIX_PLAIN_NODE_ALLOCATION)

struct RecordLists {
    void* first[kRecordClasses] = {};  // the class's free blocks, linked by their first word
    std::size_t kept = 0;              // the bytes those lists hold

    static constexpr std::size_t class_of(std::size_t bytes) noexcept {
        return (bytes + kRecordGrain - 1) / kRecordGrain - 1;
    }
};
extern constinit RecordLists record_lists;

inline void* allocate_record(std::size_t bytes) {
    const std::size_t c = RecordLists::class_of(bytes);
    if (c >= kRecordClasses) return ::operator new(bytes);
    if (void* block = record_lists.first[c]) [[likely]] {
        std::memcpy(&record_lists.first[c], block, sizeof(void*));
        record_lists.kept -= (c + 1) * kRecordGrain;
        return block;
    }
    return ::operator new((c + 1) * kRecordGrain);
}

inline void deallocate_record(void* block, std::size_t bytes) noexcept {
    const std::size_t c = RecordLists::class_of(bytes);
    const std::size_t size = (c + 1) * kRecordGrain;
    if (c >= kRecordClasses || record_lists.kept + size > kRecordReserve) [[unlikely]] {
        ::operator delete(block);
        return;
    }
    std::memcpy(block, &record_lists.first[c], sizeof(void*));
    record_lists.first[c] = block;
    record_lists.kept += size;
}

#else

inline void* allocate_record(std::size_t bytes) { return ::operator new(bytes); }
inline void deallocate_record(void* block, std::size_t bytes) noexcept {
    ::operator delete(block, bytes);
}

#endif

// Memory for the backward pass's work lists, which grow to one entry per node
// of the graph. A large list (2 MiB and more) is mapped on its own and asked
// to be backed by huge pages: a pass over a graph of millions of nodes then
// takes a few page faults for its lists instead of thousands, and the memory
// goes back to the system as soon as the list is freed. Smaller lists use the
// ordinary allocator.
void* allocate_scratch(std::size_t bytes);
void deallocate_scratch(void* block, std::size_t bytes) noexcept;
// Moves a block of `old_bytes` to one of `new_bytes`, keeping what fits of
// its contents, and returns it. A large block that stays large is remapped,
// not copied: its pages move as they are, only pages beyond them are new,
// and shrinking it unmaps its tail in place. Throws std::bad_alloc, with the
// block as it was, when the memory cannot be had (a remap that grows, or a
// new small block).
void* reallocate_scratch(void* block, std::size_t old_bytes, std::size_t new_bytes);

// A list of plain entries in scratch memory, for the backward pass. It grows
// by doubling without copying once it is large (see reallocate_scratch), so
// a pass over millions of nodes touches each page of its lists once, instead
// of touching every page of every smaller list the doubling left behind.
//
// It also holds a stack at its far end, growing down from the last entry of
// its memory towards the list: a list and a stack whose entries are never
// more than the list's final length together (the search's order and its
// path, see Note [One buffer for the order and the path] in
// node_backward.cpp) then share their memory, and a pass touches the pages
// of one of them instead of both. Growing moves the stack to the new far
// end.
//
// Growing throws std::bad_alloc and leaves the list and its stack as they
// were; nothing else throws or allocates.
template <class T>
class ScratchList {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    ScratchList() = default;
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;
    ~ScratchList() { keep_at_most(0); }

    T* data() noexcept { return items; }
    const T* data() const noexcept { return items; }
    std::size_t size() const noexcept { return count; }
    std::size_t capacity() const noexcept { return room; }
    T& operator[](std::size_t i) noexcept { return items[i]; }
    const T& operator[](std::size_t i) const noexcept { return items[i]; }
    T* begin() noexcept { return items; }
    T* end() noexcept { return items + count; }

    void clear() noexcept { count = 0; }

    // The stack at the far end: entries items[room - depth, room), the top
    // at items[room - depth]. Entries are pushed to either end through Ends.
    void clear_far() noexcept { depth = 0; }
    T* far_begin() noexcept { return items + (room - depth); }
    T* far_end() noexcept { return items + room; }
    // Sets the length to n; entries beyond the old length are not written.
    void resize(std::size_t n) {
        if (n + depth > room) grow(n + depth);
        count = n;
    }
    // Gives the memory beyond `entries` entries back, all of it for 0, and
    // empties the stack. The entries kept keep their values; a large list
    // keeps their pages mapped where they are.
    void keep_at_most(std::size_t entries) noexcept {
        depth = 0;
        if (room <= entries) return;
        if (entries != 0) {
            try {
                items = static_cast<T*>(
                    reallocate_scratch(items, room * sizeof(T), entries * sizeof(T)));
                room = entries;
                if (count > room) count = room;
                return;
            } catch (...) {
                // a small block could not be had: give it all back instead
            }
        }
        deallocate_scratch(items, room * sizeof(T));
        items = nullptr;
        room = count = 0;
    }

    // Pushing to either end of the list. It holds the list's memory and
    // lengths in local variables, for a hot loop that also stores through
    // byte pointers (a node's mark): such a store may alias any field of the
    // list, so the loop would otherwise load the fields again after each
    // one, and every push would wait on the store of the push before it.
    // store() writes the lengths back, and growing writes them back before
    // it can throw, so the list is whole whatever happens. Nothing else may
    // use the list meanwhile.
    class Ends {
    public:
        explicit Ends(ScratchList& owner) noexcept
            : list(&owner),
              items(owner.items),
              count(owner.count),
              depth(owner.depth),
              room(owner.room) {}

        void push_back(const T& item) {
            if (count + depth == room) make_room();
            items[count++] = item;
        }
        bool far_empty() const noexcept { return depth == 0; }
        std::size_t far_size() const noexcept { return depth; }
        void push_far(const T& item) {
            if (count + depth == room) make_room();
            items[room - ++depth] = item;
        }
        // Takes the top off the stack.
        T pop_far() noexcept { return items[room - depth--]; }
        // Takes the top off the stack and appends `item` to the list: never
        // grows, since the stack gives up the entry the list takes.
        void pop_far_push_back(const T& item) noexcept {
            --depth;
            items[count++] = item;
        }
        // The stack's entry `below` entries under its top (0: the top itself).
        T& far_at(std::size_t below) const noexcept { return items[room - depth + below]; }
        void store() const noexcept {
            list->count = count;
            list->depth = depth;
        }

    private:
        void make_room() {
            store();
            list->grow(count + depth + 1);
            items = list->items;
            room = list->room;
        }

        ScratchList* list;
        T* items;
        std::size_t count, depth, room;
    };

private:
    void grow(std::size_t at_least) {
        std::size_t next = room < 64 ? 64 : 2 * room;
        if (next < at_least) next = at_least;
        items = static_cast<T*>(
            items == nullptr ? allocate_scratch(next * sizeof(T))
                             : reallocate_scratch(items, room * sizeof(T), next * sizeof(T)));
        if (depth != 0)
            std::memmove(items + (next - depth), items + (room - depth), depth * sizeof(T));
        room = next;
    }

    T* items = nullptr;
    std::size_t count = 0;
    std::size_t depth = 0;
    std::size_t room = 0;
};

}  // namespace tovelix
