// The backward pass, and the teardown of graphs that die: the two walks over
// a whole graph, both without native recursion.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "node.h"
#include "node_ops.h"
#include "node_storage.h"

namespace tovelix {

// Note [Teardown without memory]
// Dropping the last reference to a result releases its operands, theirs in
// turn, and so on: done by nested destructors, a chain of a million nodes
// would need a million native stack frames. So a node that dies is taken apart
// here, in a loop that needs no memory beyond a fixed array on the native
// stack: it cannot fail, however large, deep or lopsided the graph is, and
// whatever memory is left.
//
// Only nodes that nothing else holds (one reference left) belong to the dying
// graph. Operands that others still hold just lose one reference, which never
// goes deeper. The loop takes a dying node from its work stack, moves the
// node's dying operands onto the stack (the second operand last, so that the
// small right-hand subtrees of a left-leaning chain, a running sum, say, are
// finished first and the stack stays short), and frees the node, whose slots
// are empty by then.
//
// When the stack is full (a right-leaning chain fills it with the leaves it
// passes), a dying operand is taken apart in place instead, with no stack at
// all: the loop of destroy_in_place keeps a tree of dying nodes, rooted at
// `root`, whose edges are operand slots, and rotates it. While the root has a
// dying second operand, that operand becomes the root and the old root moves
// into its first slot, in exchange for the operand's old first operand, which
// takes the old root's second slot. A root without a second operand is
// freed and its first operand is the next root. Each rotation moves one node
// from a second slot to a first slot for good, so this ends after at most one
// rotation and one release per node.
//
// A node on the stack or in the rotated tree has no references left; the
// references in its slots are owned by the loop until they are dropped or
// the node is freed.

// Drops the reference in `slot`, unless it is the last one: then the node is
// returned, still in the slot, and marked dying (no references), for the
// caller to take apart. Null for an empty slot or a node that lives on.
inline Node* Teardown::drop_one(NodePtr& slot) noexcept {
    Node* operand = slot.get();
    if (operand == nullptr) return nullptr;
    if (operand->refs > 1) {
        slot.reset();
        return nullptr;
    }
    operand->refs = 0;
    return operand;
}

void Teardown::destroy(Node* dying) noexcept {
    constexpr int kDepth = 256;
    Node* stack[kDepth];
    int top = 0;
    stack[top++] = dying;
    while (top > 0) {
        Node* node = stack[--top];
        for (NodePtr& slot : node->prev) {
            Node* operand = drop_one(slot);
            if (operand == nullptr) continue;
            slot.detach();
            if (top < kDepth) {
                __builtin_prefetch(operand->prev[0].get());
                __builtin_prefetch(operand->prev[1].get());
                stack[top++] = operand;
            } else {
                destroy_in_place(operand);
            }
        }
        dispose(node);
    }
}

void Teardown::destroy_in_place(Node* root) noexcept {
    while (root != nullptr) {
        NodePtr* const slot = root->prev;
        for (int i = 0; i < 2; ++i) {
            drop_one(slot[i]);
        }
        if (Node* second = slot[1].detach()) {
            // slot[1] <- second's first operand; second's first slot <- root.
            slot[1] = NodePtr(NodePtr::Adopt{}, second->prev[0].detach());
            second->prev[0] = NodePtr(NodePtr::Adopt{}, root);
            root = second;
        } else {
            Node* first = slot[0].detach();
            dispose(root);
            root = first;
        }
    }
}

void Node::local_backward() const noexcept {
    if (released) {
        local_backward_released();
        return;
    }
    Node* a = prev[0].get();
    Node* b = prev[1].get();
    ops::apply_rule(op, {grad, data, exponent, a, a ? a->data : 0.0f, b, b ? b->data : 0.0f});
}

void Node::local_backward_released() const noexcept {
    const auto found = released_table().find(this);
    if (found == released_table().end()) return;
    const Released& kept = found->second;
    Node* a = kept.ref[0];
    Node* b = kept.ref[1];
    ops::apply_rule(
        op, {grad, data, exponent, a, a ? a->data : kept.value[0], b, b ? b->data : kept.value[1]});
}

// The backward pass's scratch space: its work stack and its order, kept
// between calls so that a training loop does not allocate them again on every
// step. The pass runs under the interpreter lock and never re-enters itself.
struct BackwardScratch {
    // A node on the path from the start node, and how many of its operands
    // have been looked at, in one word: a deep graph's path is long, and a
    // smaller stack means fewer fresh pages to touch.
    class Frame {
    public:
        explicit Frame(Node* n) noexcept : bits(reinterpret_cast<std::uintptr_t>(n)) {}
        Node* node() const noexcept { return reinterpret_cast<Node*>(bits & ~kCount); }
        unsigned next_operand() const noexcept { return static_cast<unsigned>(bits & kCount); }
        void resume_at(unsigned operand) noexcept { bits = (bits & ~kCount) | operand; }

    private:
        static constexpr std::uintptr_t kCount = 3;  // at most two operands
        static_assert(alignof(Node) > kCount);
        std::uintptr_t bits;
    };
    std::vector<Frame, ScratchAllocator<Frame>> stack;
    std::vector<Node*, ScratchAllocator<Node*>> order;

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
            Node* const node = top.node();
            // The node's next operand that has a subgraph to order; those
            // passed over on the way are leaves, nodes already ordered, and
            // nodes with only leaves below them (a weight times an input,
            // say), which are finished as soon as they are entered.
            unsigned i = top.next_operand();
            Node* operand = nullptr;
            for (; i < node->n_prev; ++i) {
                if (node->leaf_operands & (1u << i)) continue;
                Node* const candidate = node->prev[i].get();
                if (candidate->visited) continue;
                if (candidate->only_leaf_operands()) {
                    order.push_back(candidate);
                    candidate->visited = 1;
                    continue;
                }
                operand = candidate;
                break;
            }
            if (operand == nullptr) {
                order.push_back(node);
                stack.pop_back();
                prefetch_path();
                continue;
            }
            top.resume_at(i + 1);
            // Its operands are looked at next: ask for their memory now,
            // while the stack is being grown. Nodes are made in address
            // order, so the nodes below those operands most likely lie just
            // below them: asking for that memory too turns a walk down a
            // chain into a stream. (A prefetch never faults, whatever the
            // address.)
            __builtin_prefetch(operand->prev[0].get());
            __builtin_prefetch(operand->prev[1].get());
            __builtin_prefetch(reinterpret_cast<const char*>(operand) - 4 * 64);
            __builtin_prefetch(reinterpret_cast<const char*>(operand) - 8 * 64);
            stack.emplace_back(operand);
            operand->visited = 1;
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
        if (order.capacity() > kAlwaysKeep) decltype(order)().swap(order);
        if (stack.capacity() > kAlwaysKeep) decltype(stack)().swap(stack);
    }
};

void Node::backward() {
    static BackwardScratch graph;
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

}  // namespace tovelix
