// The teardown of graphs that die: a walk over the whole dying graph without
// native recursion and without memory.
#include "node.h"
#include "node_call.h"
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
// finished first and the stack stays short), and frees the node.
//
// The loop writes nothing into the slots of the nodes it frees: once it has
// looked at a slot, the slot's reference is either dropped or handed to the
// stack, and the node that holds it is freed without running its destructor,
// which would drop it again: emptying the slots, running the destructor and
// calling out of the loop for each node would be a quarter of the
// teardown's instructions, for memory that is given back at once. Only a
// node in the tables of Note [Released operands] (in node.cpp) has work in
// its destructor: it is run for such a node, with its slots emptied first;
// a neuron's call frees its record.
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
// rotation and one release per node. It is the rare case, and it empties
// every slot it has dealt with, as the rotations need.
//
// A node on the stack or in the rotated tree has no references left but the
// one in the slot it was found in, which the loop owns; so do the references
// in its own slots, until they are dropped or the node is freed.
//
// The loop reads a node's first n_prev() slots, which its shape byte counts
// and which are never empty: a leaf, and a node whose operands clear_prev has
// released, have none, and a power with a number has one, its second slot
// holding the exponent (see Note [The exponent in the second slot] in
// node.h). A node that enters the rotated tree has that slot emptied first,
// since the rotations move operands into second slots and tell them apart
// from empty ones by the slot alone.

// Frees a node whose operand slots the loop has dealt with (see above):
// inline in the loop, with the rare cases out of line. Does not throw, does
// not allocate.
inline void Teardown::dispose(Node* node) noexcept {
    if (node->flags != 0) [[unlikely]]
        dispose_flagged(node);
    deallocate_node_block(node);
}

// A node in the tables of Note [Released operands], a neuron's call, whose
// record's references the loop has dealt with, or a parameter.
void Teardown::dispose_flagged(Node* node) noexcept {
    if (node->flags & Node::kCall) {
        NeuronCall::free(node->call());
        node->prev[0].detach();
    }
    if (node->flags & (Node::kReleased | Node::kWatched)) {
        node->prev[0].detach();
        node->prev[1].detach();
        node->~Node();
    }
}

// Drops the reference in `slot` and empties it, unless it is the last one:
// then the node is returned, still in the slot, and marked dying (no
// references), for the caller to take apart. Null for an empty slot or a
// node that lives on.
inline Node* Teardown::drop_one(NodePtr& slot) noexcept {
    Node* operand = slot.get();
    if (operand == nullptr) return nullptr;
    if (operand->refs == 1) {
        enter_tree(operand);
        return operand;
    }
    if (operand->refs == 0) return operand;  // in the tree already
    slot.reset();
    return nullptr;
}

// A node joins the rotated tree: no references left, and no exponent where
// an operand may be moved (see above).
inline void Teardown::enter_tree(Node* node) noexcept {
    node->refs = 0;
    if (!node->has_second_slot()) node->prev[1].detach();
}

void Teardown::destroy(Node* dying) noexcept {
    // See Note [Prefetching small graphs] in node_storage.h: with few nodes
    // alive, the dying ones are in the caches already.
    if (node_blocks_in_use < kPrefetchFromNodes) {
        take_apart<false>(dying);
    } else {
        take_apart<true>(dying);
    }
}

template <bool kPrefetch>
inline void Teardown::take_apart(Node* dying) noexcept {
    // The stack holds at most one entry more than the depth of the tree it
    // has taken apart so far (each node gives way to its operands), so 256
    // entries take any tree of up to 255 levels, a balanced tree of any size
    // among them, without the rotation; only a long chain that leaves an
    // operand waiting at every level (one that leans right) fills it. It
    // lives in this frame, 2 KiB, because a teardown runs wherever the last
    // reference to a graph is dropped, often deep in the interpreter's own
    // native stack.
    //
    // Whether an operand dies follows no simple pattern, but a branchless
    // form (the count always written back, every operand written to the
    // stack and the top moved up only for one that dies) is slower: each pop
    // then waits for the counts of the node before.
    constexpr int kDepth = 256;
    Node* stack[kDepth];
    Node** top = stack;  // one past the last entry
    *top++ = dying;
    while (top != stack) {
        Node* node = *--top;
        const auto take = [&](Node* operand) {
            if (operand->signed_refs() > 1) {
                --operand->refs;  // it lives on
                return;
            }
            if (operand->refs != 1) return;  // stuck: it lives on for good
            if (top != stack + kDepth) [[likely]] {
                if constexpr (kPrefetch) {
                    __builtin_prefetch(operand->prev[0].get());
                    __builtin_prefetch(operand->prev[1].get());
                }
                *top++ = operand;
            } else {
                destroy_in_place(operand);
            }
        };
        if (const unsigned n = node->n_prev(); n != 0) {
            take(node->prev[0].get());
            if (n == 2) take(node->prev[1].get());
        } else if (node->flags & Node::kCall) [[unlikely]] {
            NeuronCall& call = *node->call();
            take(call.bias);
            // A list's references are taken by the record that lets go of
            // it last, and the list is freed at once: it is no node.
            for (SharedNodes* list : {call.weight_list, call.input_list}) {
                if (!list->release()) continue;
                Node* const* const items = list->items();
                for (std::uint32_t i = 0; i < list->size(); ++i) take(items[i]);
                SharedNodes::free(list);
            }
        }
        dispose(node);
    }
}

// A neuron's call has no operand slots to rotate: it is taken apart by a
// loop of its own, with a stack of its own (a graph would need its stack
// filled once for every level of this nesting).
void Teardown::destroy_in_place(Node* root) noexcept {
    if (root->flags & Node::kCall) {
        take_apart<false>(root);
        return;
    }
    enter_tree(root);
    while (root != nullptr) {
        NodePtr* const slot = root->prev;
        for (int i = 0; i < 2; ++i) {
            if (Node* dying = drop_one(slot[i]); dying && dying->flags & Node::kCall) {
                slot[i].detach();
                take_apart<false>(dying);
            }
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

}  // namespace tovelix
