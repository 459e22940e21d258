#include "node.h"

#include <math.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <new>
#include <sstream>
#include <unordered_map>

namespace tovelix {

namespace {

// Live-node counter: construction adds one, destruction takes one away.
std::int32_t n_nodes = 0;

constexpr float kLeakySlope = 0.2f;
// Added to the base of a power with a number, so that dividing by zero gives a
// large finite value instead of an infinity.
constexpr double kPowOffset = 1e-9;

// ---- node storage --------------------------------------------------------
//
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

class NodeChunks {
public:
    static constexpr std::size_t kBlock = 64;
    static constexpr std::size_t kChunk = std::size_t{2} << 20;
    static constexpr std::uint32_t kBlocks = kChunk / kBlock;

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
        static constexpr std::uint32_t kWords = kBlocks / 64;
        // The fields before the bitmap take less than one block.
        static constexpr std::uint32_t kHeaderBlocks = 1 + kWords * 8 / kBlock;
        static constexpr std::uint32_t kUsable = kBlocks - kHeaderBlocks;

        std::uint32_t live = 0;
        std::uint32_t cursor = 0;    // first bitmap word that may have a free block
        Chunk* prev_open = nullptr;  // the list of chunks, other than the
        Chunk* next_open = nullptr;  // current one, that have room
        bool open = false;
        std::uint64_t free_bits[kWords];

        Chunk() noexcept {
            for (std::uint32_t w = 0; w < kWords; ++w) free_bits[w] = ~std::uint64_t{0};
            for (std::uint32_t b = 0; b < kHeaderBlocks; ++b) {
                free_bits[b / 64] &= ~(std::uint64_t{1} << (b % 64));
            }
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
        void* region = mmap(nullptr, 2 * kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        if (region == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(region);
        const auto aligned = (start + kChunk - 1) & ~(kChunk - 1);
        if (aligned > start) munmap(region, aligned - start);
        const auto end = start + 2 * kChunk;
        if (end > aligned + kChunk) munmap(reinterpret_cast<void*>(aligned + kChunk), end - aligned - kChunk);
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
        if (c->prev_open != nullptr) c->prev_open->next_open = c->next_open;
        else open_chunks = c->next_open;
        if (c->next_open != nullptr) c->next_open->prev_open = c->prev_open;
        c->prev_open = c->next_open = nullptr;
    }

    // 16 chunks of 2 MiB: room for about 500,000 nodes.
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
        sizeof(T) <= NodeChunks::kBlock && alignof(T) <= NodeChunks::kBlock;
#endif

    T* allocate(std::size_t n) {
        if (kPooled && n == 1) return static_cast<T*>(node_chunks().allocate());
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (kPooled && n == 1) {
            node_chunks().deallocate(p);
            return;
        }
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const NodeAllocator&, const NodeAllocator&) noexcept { return true; }
};

// What clear_prev takes away from a node whose local step still needs its
// operands: references that can tell whether their target is gone, and the
// operands' values at release time, used once an operand has been destroyed.
struct ReleasedOperands {
    std::weak_ptr<Node> ref[2];
    float value[2] = {0.0f, 0.0f};
};

// Looked up only for nodes whose operands were released, so the common path
// of the backward pass never touches it. Never destroyed: nodes held by other
// static objects may die during process exit, after this file's statics.
std::unordered_map<const Node*, ReleasedOperands>& released_operands() {
    static auto* table = new std::unordered_map<const Node*, ReleasedOperands>();
    return *table;
}

}  // namespace

// Note [Teardown without memory]
// Releasing the last reference to a result releases its operands, theirs in
// turn, and so on: done by nested destructors, a chain of a million nodes
// would need a million native stack frames. So a node that dies is taken apart
// here, in a loop that needs no memory beyond a fixed array on the native
// stack: it cannot fail, however large, deep or lopsided the graph is, and
// whatever memory is left.
//
// Only nodes that nothing else holds (use count 1) belong to the dying graph.
// Operands that others still hold just lose one share, which never goes
// deeper. The loop takes a dying node from its work stack, moves the node's
// dying operands onto the stack (the second operand last, so that the small
// right-hand subtrees of a left-leaning chain, a running sum, say, are
// finished first and the stack stays short), and destroys the node, whose
// slots are empty by then, so that its destructor goes no deeper.
//
// When the stack is full (a right-leaning chain fills it with the leaves it
// passes), a dying operand is taken apart in place instead, with no stack at
// all: the loop of release_in_place keeps a tree of dying nodes, rooted at
// `root`, whose edges are operand slots, and rotates it. While the root has a
// dying second operand, that operand becomes the root and the old root moves
// into its first slot, in exchange for the operand's old first operand, which
// takes the old root's second slot. A root without a second operand is
// destroyed and its first operand is the next root. Each rotation moves one
// node from a second slot to a first slot for good, so this ends after at most
// one rotation and one destruction per node.
struct Teardown {
    static void release(NodePtr& ref) noexcept {
        if (!ref) return;
        if (ref.use_count() > 1) {
            ref.reset();
            return;
        }
        constexpr int kDepth = 256;
        NodePtr stack[kDepth];
        int top = 0;
        stack[top++] = std::move(ref);
        while (top > 0) {
            NodePtr node = std::move(stack[--top]);
            for (NodePtr& operand : node->prev) {
                if (!operand) continue;
                if (operand.use_count() > 1) {
                    operand.reset();
                } else if (top < kDepth) {
                    __builtin_prefetch(operand->prev[0].get());
                    __builtin_prefetch(operand->prev[1].get());
                    stack[top++] = std::move(operand);
                } else {
                    release_in_place(std::move(operand));
                }
            }
            node.reset();
        }
    }

    static void release_in_place(NodePtr root) noexcept {
        while (root) {
            NodePtr* const slot = root->prev;
            for (int i = 0; i < 2; ++i) {
                if (slot[i] && slot[i].use_count() > 1) slot[i].reset();
            }
            if (slot[1]) {
                NodePtr second = std::move(slot[1]);
                slot[1] = std::move(second->prev[0]);
                second->prev[0] = std::move(root);
                root = std::move(second);
            } else {
                NodePtr first = std::move(slot[0]);
                root.reset();
                root = std::move(first);
            }
        }
    }
};

namespace {

// The local derivative rule of every primitive, in one place. `a` and `b` are
// the operands still alive (null when destroyed, then they receive nothing);
// `av` and `bv` are their values. Each rule only adds into (or, for negation,
// subtracts from) operand gradients, first operand first, so that a node used
// twice receives both contributions.
inline void apply_rule(Op op, float g, float self_data, float exponent, Node* a, float av,
                       Node* b, float bv) noexcept {
    switch (op) {
        case Op::Leaf:
            return;
        case Op::Add:
            if (a) a->set_grad(a->get_grad() + g);
            if (b) b->set_grad(b->get_grad() + g);
            return;
        case Op::Mul:
            if (a) a->set_grad(a->get_grad() + bv * g);
            if (b) b->set_grad(b->get_grad() + av * g);
            return;
        case Op::Neg:
            if (a) a->set_grad(a->get_grad() - g);
            return;
        case Op::ReLU:
            // The slope follows the result's value, so a zero input takes 0.2.
            if (a) a->set_grad(a->get_grad() + (self_data > 0.0f ? g : kLeakySlope * g));
            return;
        case Op::PowNumber:
            if (a) {
                const float e_minus_1 = exponent - 1.0f;
                const double step = static_cast<double>(a->get_grad()) +
                                    static_cast<double>(exponent) *
                                        ::pow(static_cast<double>(av) + kPowOffset,
                                              static_cast<double>(e_minus_1)) *
                                        static_cast<double>(g);
                a->set_grad(static_cast<float>(step));
            }
            return;
        case Op::PowNode:
            if (a) a->set_grad(a->get_grad() + (bv * ::powf(av, bv - 1.0f)) * g);
            if (b) b->set_grad(b->get_grad() + (::powf(av, bv) * ::logf(av)) * g);
            return;
    }
}

}  // namespace

Node::Node(Token, float data_, Op op_, NodePtr a, NodePtr b, float exponent_) noexcept
    : data(data_), exponent(exponent_), op(op_) {
    if (a) {
        if (a->op == Op::Leaf) leaf_operands |= 1;
        prev[0] = std::move(a);
        n_prev = 1;
    }
    if (b) {
        if (b->op == Op::Leaf) leaf_operands |= 2;
        prev[1] = std::move(b);
        n_prev = 2;
    }
    ++n_nodes;
}

Node::~Node() {
    --n_nodes;
    if (released) released_operands().erase(this);
    // See Note [Teardown without memory]; the slots are read whatever n_prev
    // says, since the teardown loop moves operands between dying nodes.
    Teardown::release(prev[0]);
    Teardown::release(prev[1]);
}

NodePtr Node::make(float data) {
    return std::allocate_shared<Node>(NodeAllocator<Node>(), Token{}, data, Op::Leaf, nullptr,
                                      nullptr, 0.0f);
}

NodePtr Node::make(float data, Op op, NodePtr a, NodePtr b, float exponent) {
    return std::allocate_shared<Node>(NodeAllocator<Node>(), Token{}, data, op, std::move(a),
                                      std::move(b), exponent);
}

const std::string& Node::get_op() const noexcept {
    static const std::string labels[] = {"", "+", "*", "neg", "LeakyReLU", "pow", "pow"};
    return labels[static_cast<std::size_t>(op)];
}

void Node::clear_prev() {
    if (n_prev == 0) return;
    if (op != Op::Leaf) {
        ReleasedOperands kept;
        for (std::uint8_t i = 0; i < n_prev; ++i) {
            kept.ref[i] = prev[i];
            kept.value[i] = prev[i]->data;
        }
        released_operands().insert_or_assign(this, std::move(kept));
        released = 1;
    }
    NodePtr operands[2] = {std::move(prev[0]), std::move(prev[1])};
    n_prev = 0;
    leaf_operands = 0;
    Teardown::release(operands[0]);
    Teardown::release(operands[1]);
}

void Node::local_backward() const noexcept {
    if (released) {
        local_backward_released();
        return;
    }
    Node* a = prev[0].get();
    Node* b = prev[1].get();
    apply_rule(op, grad, data, exponent, a, a ? a->data : 0.0f, b, b ? b->data : 0.0f);
}

void Node::local_backward_released() const noexcept {
    const auto found = released_operands().find(this);
    if (found == released_operands().end()) return;
    const ReleasedOperands& kept = found->second;
    const NodePtr a = kept.ref[0].lock();
    const NodePtr b = kept.ref[1].lock();
    apply_rule(op, grad, data, exponent, a.get(), a ? a->data : kept.value[0], b.get(),
               b ? b->data : kept.value[1]);
}

// Scratch space of the backward pass, kept between calls so that a training
// loop does not allocate it again on every step. The pass runs under the
// interpreter lock and never re-enters itself.
struct NodeGraph {
    // A node on the path from the start node, and how many of its operands
    // have been looked at, in one word: a deep graph's path is long, and a
    // smaller stack means fewer fresh pages to touch.
    class Frame {
    public:
        explicit Frame(Node* n) noexcept : bits(reinterpret_cast<std::uintptr_t>(n)) {}
        Node* node() const noexcept { return reinterpret_cast<Node*>(bits & ~kCount); }
        unsigned next_operand() const noexcept { return static_cast<unsigned>(bits & kCount); }
        void advance() noexcept { ++bits; }

    private:
        static constexpr std::uintptr_t kCount = 3;  // at most two operands
        static_assert(alignof(Node) > kCount);
        std::uintptr_t bits;
    };
    std::vector<Frame> stack;
    std::vector<Node*> order;

    // Depth-first post-order with an explicit stack: a node is entered at its
    // first occurrence, its operands are visited in `prev` order, and it is
    // appended once all of them are. A node is marked visited only once it is
    // on the stack or in the order, so that when growing either fails,
    // forget_marks finds every mark this pass has set. Leaves are left out: their steps do
    // nothing, so the order of the steps that run is the same. Raw pointers
    // suffice: the caller holds the start node, which owns everything below
    // it, and nothing can change an operand list while the pass runs.
    void order_from(Node* start) {
        if (start->op == Op::Leaf) return;
        stack.emplace_back(start);
        start->visited = 1;
        while (!stack.empty()) {
            Frame& top = stack.back();
            Node* node = top.node();
            const unsigned i = top.next_operand();
            if (i < node->n_prev) {
                top.advance();
                if (node->leaf_operands & (1u << i)) continue;
                Node* operand = node->prev[i].get();
                if (!operand->visited) {
                    if (operand->only_leaf_operands()) {
                        // Nothing below it to order (a weight times an
                        // input, say): it is finished as soon as entered.
                        order.push_back(operand);
                        operand->visited = 1;
                        continue;
                    }
                    // Its operands are looked at next: ask for their memory
                    // now, while the stack is being grown. Nodes are made
                    // in address order, so the nodes below those operands
                    // most likely lie just below them: asking for that
                    // memory too turns a walk down a chain into a stream.
                    // (A prefetch never faults, whatever the address.)
                    __builtin_prefetch(operand->prev[0].get());
                    __builtin_prefetch(operand->prev[1].get());
                    __builtin_prefetch(reinterpret_cast<const char*>(operand) - 4 * 64);
                    __builtin_prefetch(reinterpret_cast<const char*>(operand) - 8 * 64);
                    stack.emplace_back(operand);
                    operand->visited = 1;
                }
            } else {
                order.push_back(node);
                stack.pop_back();
                prefetch_path();
            }
        }
    }

    // On the way back up a long path, the nodes waiting on the stack were
    // entered long ago and have left the caches; ask for them, and then for
    // the operands they look at next, a few levels ahead.
    void prefetch_path() const noexcept {
        constexpr std::size_t kNodeAhead = 16, kOperandsAhead = 8;
        const std::size_t depth = stack.size();
        if (depth > kNodeAhead) __builtin_prefetch(stack[depth - kNodeAhead].node());
        if (depth > kOperandsAhead) {
            const Node* waiting = stack[depth - kOperandsAhead].node();
            __builtin_prefetch(waiting->prev[1].get());
        }
    }

    void forget_marks() noexcept {
        for (const Frame& f : stack) f.node()->visited = 0;
        for (Node* n : order) n->visited = 0;
        stack.clear();
        order.clear();
    }

    // The scratch space stays for the next pass up to a million entries per
    // list (8 MiB); what an unusually large graph needed beyond that goes
    // back to the system.
    void release_if_large() noexcept {
        constexpr std::size_t kAlwaysKeep = std::size_t{1} << 20;
        if (order.capacity() > kAlwaysKeep) std::vector<Node*>().swap(order);
        if (stack.capacity() > kAlwaysKeep) std::vector<Frame>().swap(stack);
    }
};

void Node::backward() {
    static NodeGraph graph;
    try {
        graph.order_from(this);
    } catch (...) {
        graph.forget_marks();
        graph.release_if_large();
        throw;
    }
    grad = 1.0f;
    // The order is known in advance, so the memory of the nodes a few steps
    // ahead, and then of their operands, is requested early: a large graph
    // is then walked at memory bandwidth rather than at memory latency.
    constexpr std::size_t kNodeAhead = 16, kOperandsAhead = 8;
    Node* const* order = graph.order.data();
    for (std::size_t k = graph.order.size(); k-- > 0;) {
        if (k >= kNodeAhead) __builtin_prefetch(order[k - kNodeAhead], 1);
        if (k >= kOperandsAhead) {
            const Node* ahead = order[k - kOperandsAhead];
            __builtin_prefetch(ahead->prev[0].get(), 1);
            __builtin_prefetch(ahead->prev[1].get(), 1);
        }
        Node* n = order[k];
        n->visited = 0;
        n->local_backward();
    }
    graph.order.clear();
    graph.release_if_large();
}

std::string Node::print() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad)
         << ", op='" << get_op() << "')";
    return text.str();
}

std::int32_t live_nodes() noexcept { return n_nodes; }

// ---- operations ----------------------------------------------------------

// Each value is computed before the operands move into the result.
NodePtr operator+(NodePtr a, NodePtr b) {
    const float value = a->get_data() + b->get_data();
    return Node::make(value, Op::Add, std::move(a), std::move(b));
}

NodePtr operator*(NodePtr a, NodePtr b) {
    const float value = a->get_data() * b->get_data();
    return Node::make(value, Op::Mul, std::move(a), std::move(b));
}

NodePtr operator-(NodePtr a) {
    const float value = -a->get_data();
    return Node::make(value, Op::Neg, std::move(a));
}

NodePtr relu(NodePtr a) {
    const float x = a->get_data();
    const float value = x > 0.0f ? x : x * kLeakySlope;
    return Node::make(value, Op::ReLU, std::move(a));
}

NodePtr pow(NodePtr a, float exponent) {
    const double value =
        ::pow(static_cast<double>(a->get_data()) + kPowOffset, static_cast<double>(exponent));
    return Node::make(static_cast<float>(value), Op::PowNumber, std::move(a), nullptr, exponent);
}

NodePtr pow(NodePtr a, NodePtr exponent) {
    const float value = ::powf(a->get_data(), exponent->get_data());
    return Node::make(value, Op::PowNode, std::move(a), std::move(exponent));
}

NodePtr operator+(const NodePtr& a, float f) { return a + Node::make(f); }
NodePtr operator*(const NodePtr& a, float f) { return a * Node::make(f); }
NodePtr operator+(float f, const NodePtr& n) { return n + f; }
NodePtr operator*(float f, const NodePtr& n) { return n * f; }
NodePtr radd(const NodePtr& self, const NodePtr& other) { return other + self; }
NodePtr rmul(const NodePtr& self, const NodePtr& other) { return other * self; }
NodePtr sub(const NodePtr& self, const NodePtr& other) { return self + (-other); }
NodePtr rsub(const NodePtr& self, const NodePtr& other) { return other + (-self); }
NodePtr rdiv(const NodePtr& self, const NodePtr& other) { return self * pow(other, -1.0f); }
NodePtr rtruediv(const NodePtr& self, const NodePtr& other) { return other * pow(self, -1.0f); }

}  // namespace tovelix
