// The backward pass, without native recursion. Node::backward (at the end)
// tries two ways through a graph, cheaper first: walking a graph that is a
// tree below its start node, with no order at all (Note [Graphs that are
// trees]); and a full depth-first search (Notes [One buffer for the order and
// the path] and [Finished on the way down]), whose order is then walked back,
// running every local step. A neuron's call (Note [A neuron's call as one
// node] in node_call.h) is one node to both, whose operands are its inputs.
// bench/README.md names the workload that times each way.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "node.h"
#include "node_call.h"
#include "node_ops.h"
#include "node_storage.h"

namespace tovelix {

// Inlined into the walk: a call per node costs a sixth of the walk's
// instructions in saving and restoring registers.
[[gnu::always_inline]] inline void Node::local_backward_live() const noexcept {
    ops::apply_rule(op, ops::LiveStep{grad, data, prev[0].get(), prev[1].get()});
}

[[gnu::always_inline]] inline void Node::local_backward() const noexcept {
    if (flags & (kReleased | kCall)) [[unlikely]] {
        local_backward_flagged();
        return;
    }
    local_backward_live();
}

[[gnu::noinline]] void Node::local_backward_flagged() const noexcept {
    if (flags & kCall) {
        call()->step(*this);
        return;
    }
    const auto found = released_table().find(this);
    if (found == released_table().end()) return;
    const Released& kept = found->second;
    // A power with a number keeps its exponent in its second slot.
    Node* const second = has_second_slot() ? kept.ref[1] : prev[1].get();
    ops::apply_rule(op,
                    ops::KeptStep{{grad, data, kept.ref[0], second}, kept.value[0], kept.value[1]});
}

// Note [One buffer for the order and the path]
// The search keeps two lists: the order, and the path from the start node
// to the node in hand (its work stack). A node is on the path until all its
// operands are ordered, then it moves to the order, and no node is on both
// or twice on either: together they never hold more entries than the final
// order. So they share one list, the path growing down from the far end of
// its memory. On a chain of millions of nodes the path grows as long as the
// order (a neuron's sum leaves each sum and its product on it, see Note
// [Finished on the way down]), and a process pays dearly for memory it
// touches for the first time, far more than for writing it again: a path of
// its own would double the new memory of a first backward pass. The path costs one copy when the
// list grows, far less than the pages it no longer touches.

// Note [Finished on the way down]
// On a long chain the way back up the path is as costly as the way down:
// every node on it has long left the caches, and it is read again only to
// learn what it has left to do. Most often the answer is already known when
// the search goes down from it: nothing (its other operand is a leaf, or it
// has one operand), or only its last operand, a node with only leaves below
// that nothing but this operand slot refers to (a weight times an input in
// a neuron's sum). Such a last operand cannot be reached from the subgraph
// searched first, since its one reference is the slot of a node on the path,
// so the search will find it unmarked and take it straight into the order,
// and then the node: exactly what a search would do on its way back up. So
// the search puts both on the path as finished, the operand above the
// subgraph and the node above the operand, marked as any node on the path
// is, and on the way back up appends them without reading either. A
// reference count of one is what proves it: every operand slot holds a
// counted reference, and the search follows nothing else (a released node's
// kept operands are not counted, but the search never goes through a
// released node). Any other count, or an operand with a subgraph of its own,
// leaves the node to be looked at again. It saves memory traffic, not
// instructions, and pays on long paths whose nodes have left the caches
// (the backward workload's recurrence and held chain; bench/README.md).
// It only pays together with keeping the list's ends in registers (see
// ScratchList::Ends): with them in memory, the extra pushes on the way down
// cost as much as was saved on the way back up.

// Note [Graphs that are trees]
// Most graphs a pass starts from are trees below their start node: a
// neuron's sum, a loss added up term by term, any expression whose
// intermediate results nothing else holds. In a tree every node is reached
// once, through the one operand slot that holds it, and its depth-first
// post-order is the reverse of a walk that takes each node first and then
// its operands, the last one's subgraph first. So a tree needs neither the
// search's marks nor a list of the order: the pass walks it once to make
// sure it is a tree, and once more running each step as it comes to it,
// with a stack only for the first operands still to be walked. The steps
// run in the order a full search would give, so every rounding of the
// gradients is the same. A reference count of one is the proof, as in Note
// [Finished on the way down]: every operand slot holds a counted reference
// and the walk follows nothing else (not the uncounted operands a released
// node keeps, which a search does not follow either), so when every node
// the walk reaches, the start aside, has a count of one, none is reached
// twice. A neuron's call reaches its inputs through the list that the calls
// of a layer share (node_call.h), whose one reference to each input stands
// for all of them: there the list must have one holder too. Leaves may be
// shared: they have no place in the order. A shared subexpression, a hidden
// layer's outputs feeding every neuron of the next layer, or an
// intermediate result held in a Python variable ends the check at the first
// such node, having changed nothing (but for the neuron's calls it had to
// build, see below), and the pass searches the graph in full. Neither walk
// writes anything but gradients. The price is a graph that is a tree but
// for a node near the end of the check: it is read once more before its
// full search. The networks' graphs are not trees, but their check ends
// within a few dozen nodes.
//
// A neuron's call is walked as a node whose operands are its inputs, first
// to last; its step deposits what the chain it stands for would have (Note
// [A neuron's call as one node] in node_call.h). A call that a pass has
// already run through is built as its chain as soon as either walk reaches
// it, before anything below it is looked at: on a second pass the chain's
// nodes pass on what they accumulated, which one step cannot repeat.

// The backward pass's scratch space: its order and path, kept between calls so that a training loop
// does not allocate them again on every step. The pass runs under the interpreter lock and never
// re-enters itself.
struct BackwardScratch {
    // The search's order, and at the far end of its memory the path from the
    // start node (see Note [One buffer for the order and the path]).
    ScratchList<Node*> order;

    // An entry of the path: a node, its lowest bit set when the node is
    // finished, to be appended to the order as soon as it is back on top
    // (see Note [Finished on the way down]). Nodes are 8-byte aligned.
    struct Path {
        static constexpr std::uintptr_t kFinished = 1;
        static_assert(alignof(Node) > kFinished);
        static bool is_finished(const Node* entry) noexcept {
            return reinterpret_cast<std::uintptr_t>(entry) & kFinished;
        }
        static Node* finish(Node* n) noexcept {
            return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(n) | kFinished);
        }
        static Node* node(Node* entry) noexcept {
            return reinterpret_cast<Node*>(reinterpret_cast<std::uintptr_t>(entry) & ~kFinished);
        }
    };

    // The scratch space stays for the next pass up to a million entries per
    // list (8 MiB); what an unusually large graph needed beyond that goes
    // back to the system.
    static constexpr std::size_t kAlwaysKeep = std::size_t{1} << 20;

    // The number of searches so far, this one's included: a list of inputs
    // stamped with it has been gone through by a call in this search.
    std::uint64_t search = 0;

    static unsigned operands_with_order(const Node* n) noexcept {
        return Node::operands_with_order(n->shape);
    }

    // Depth-first post-order with an explicit stack: a node is entered at its
    // first occurrence, its operands are visited in `prev` order, and it is
    // appended once all of them are. A node is marked visited only once it is
    // on the path or in the order, so that when growing the list fails,
    // forget_marks finds every mark this pass has set. A node on the path
    // keeps in its mark which operand it looks at next (the mark less one),
    // unless its entry says it is finished (see Note [Finished on the way
    // down]). Leaves are left out: their steps do nothing, so the order of
    // the steps that run is the same. Raw pointers suffice: the caller holds
    // the start node, which owns everything below it, and nothing can change
    // an operand list while the pass runs.
    void order_from(Node* start) {
        order.clear();
        order.clear_far();
        if (start->op == Op::Leaf) return;
        ++search;
        ScratchList<Node*>::Ends list(order);
        list.push_far(start);
        start->visited = 1;
        while (!list.far_empty()) {
            Node* entry = list.far_at(0);
            if (Path::is_finished(entry)) {
                // A run of finished nodes, as a chain leaves behind: each
                // goes to the order as it is.
                do {
                    list.pop_far_push_back(Path::node(entry));
                } while (!list.far_empty() && Path::is_finished(entry = list.far_at(0)));
                prefetch_path(list);
                continue;
            }
            if (entry->flags & Node::kCall) {
                enter_call(list, entry);
                continue;
            }
            // Going down from the node as long as it has an operand to
            // enter; the operand entered becomes the node in hand, with no
            // operand looked at yet, and is not read back from the path.
            Node* node = entry;
            unsigned i = node->visited - 1u;
            for (;;) {
                // The node's next operand that has a subgraph to order; those
                // passed over on the way are leaves, nodes already ordered,
                // and nodes with only leaves below them (a weight times an
                // input, say), which are finished as soon as they are entered.
                Node* operand = nullptr;
                for (unsigned todo = operands_with_order(node) >> i; todo != 0; ++i, todo >>= 1) {
                    if (!(todo & 1)) continue;
                    Node* const candidate = node->prev[i].get();
                    if (candidate->visited) continue;
                    candidate->build_if_passed();
                    if (operands_with_order(candidate) == 0) {
                        list.push_back(candidate);
                        candidate->visited = 1;
                        continue;
                    }
                    operand = candidate;
                    break;
                }
                if (operand == nullptr) {
                    list.pop_far_push_back(node);
                    prefetch_path(list);
                    break;
                }
                // What the node has left once the operand's subgraph is ordered.
                if ((operands_with_order(node) >> (i + 1)) == 0) {
                    list.far_at(0) = Path::finish(node);
                } else if (Node* const last = node->prev[1].get(); only_through(last)) {
                    list.far_at(0) = Path::finish(node);
                    list.push_far(Path::finish(last));
                    last->visited = 1;
                } else {
                    node->visited = static_cast<std::uint8_t>(i + 2);  // resume after operand i
                }
                // Its operands are looked at next: ask for their memory now,
                // while the path is being grown, and for the chain below.
                __builtin_prefetch(operand->prev[0].get());
                __builtin_prefetch(operand->prev[1].get());
                prefetch_below(operand);
                list.push_far(operand);
                operand->visited = 1;
                if (operand->flags & Node::kCall) break;  // its inputs, above
                node = operand;
                i = 0;
            }
        }
        list.store();
    }

    // The search's step at a neuron's call on top of the path: its next
    // input with a subgraph to order is entered, as an operand slot's would
    // be; the inputs passed over on the way are taken as order_from takes a
    // node's operands. The call keeps its place among its inputs in its
    // mark: 1 when just entered, then 2 + the index of the next one. Once a
    // call has gone through its list, every input in it is ordered or a
    // leaf, so the other calls that share the list (the rest of a layer)
    // skip it: the list is stamped with the search.
    void enter_call(ScratchList<Node*>::Ends& list, Node* call) const {
        const NeuronCall& c = *call->call();
        SharedNodes& inputs = *c.input_list;
        if (inputs.walked == search) {
            list.pop_far_push_back(call);
            return;
        }
        std::uint32_t i = call->visited == 1 ? 0 : c.resume;
        for (; i < c.terms; ++i) {
            Node* const candidate = c.input(i);
            if (candidate->visited || candidate->op == Op::Leaf) continue;
            candidate->build_if_passed();
            if (operands_with_order(candidate) == 0) {
                list.push_back(candidate);
                candidate->visited = 1;
                continue;
            }
            call->visited = 2;
            call->call()->resume = i + 1;
            list.push_far(candidate);
            candidate->visited = 1;
            return;
        }
        inputs.walked = search;
        list.pop_far_push_back(call);
    }

    // Going down from `node`: nodes are made in address order, so the nodes
    // below it most likely lie just below it in memory, and asking for that
    // memory early turns a walk down a chain into a stream. 1 and 3 KiB
    // below are a few dozen and a hundred nodes ahead, which arrive before
    // their use when the walk streams; nearer, the walk waits for them.
    // kWrite asks for the lines to be written. (A prefetch never faults,
    // whatever the address.)
    template <int kWrite = 0>
    static void prefetch_below(const Node* node) noexcept {
        __builtin_prefetch(reinterpret_cast<const char*>(node) - 16 * 64, kWrite);
        __builtin_prefetch(reinterpret_cast<const char*>(node) - 48 * 64, kWrite);
    }

    // Whether a node's last operand, not yet reached, is sure to be taken
    // straight into the order once the subgraph before it is ordered: it has
    // only leaves below, and its one reference is the operand slot itself,
    // so that nothing in that subgraph can reach it first (see Note
    // [Finished on the way down]).
    static bool only_through(const Node* last) noexcept {
        return last->refs == 1 && operands_with_order(last) == 0 && !last->visited &&
               !(last->flags & Node::kCall);
    }

    // On the way back up a long path, the nodes waiting on it were entered
    // long ago and have left the caches; ask for those that are still to be
    // looked at, and then for the operands they look at next, a few levels
    // ahead. Finished nodes are only appended: they are not read.
    // These distances are the path's own, not those of the walk of the order
    // in Node::backward. The operand is asked for nearer than its node, once
    // the node has arrived: finding the operand reads the node, and reading
    // a node still on its way would stall the search. The walk's distances
    // (64 and 32) made no search faster.
    static constexpr std::size_t kPathNodeAhead = 16, kPathOperandsAhead = 8;
    static_assert(kPathOperandsAhead < kPathNodeAhead);
    static void prefetch_path(const ScratchList<Node*>::Ends& list) noexcept {
        const std::size_t depth = list.far_size();
        if (depth >= kPathNodeAhead) {
            if (Node* waiting = list.far_at(kPathNodeAhead - 1); !Path::is_finished(waiting)) {
                __builtin_prefetch(waiting);
            }
        }
        if (depth >= kPathOperandsAhead) {
            if (Node* waiting = list.far_at(kPathOperandsAhead - 1); !Path::is_finished(waiting)) {
                __builtin_prefetch(waiting->prev[1].get());
            }
        }
    }

    // Whether the graph below `start` is a tree: every node in it with a
    // place in the order, `start` aside, held by one reference (see Note
    // [Graphs that are trees]). Changes nothing but the list's far end,
    // which it uses as its stack; throws std::bad_alloc when that cannot
    // grow.
    bool is_tree(Node* start) { return walk_tree<true>(start); }

    // Runs the steps of a tree that is_tree has just accepted, in the
    // reverse of its post-order. Its stack grows exactly as the check's
    // did, so it never needs more room than the check left.
    void run_tree(Node* start) noexcept { walk_tree<false>(start); }

    // Both go through the graph as a tree: each node first, then its
    // operands with a place in the order, the last one's subgraph first;
    // a first operand waits on the stack while the second is walked (on a
    // neuron's sum that is one entry at a time).
    template <bool kCheck>
    bool walk_tree(Node* start) {
        order.clear();
        order.clear_far();
        ScratchList<Node*>::Ends stack(order);
        Node* node = start;
        for (;;) {
            if constexpr (kCheck) node->build_if_passed();
            if constexpr (!kCheck) node->local_backward();
            const unsigned todo = operands_with_order(node);
            Node* next;
            if (todo == 0) {
                if (stack.far_empty()) break;
                next = stack.pop_far();
            } else if (todo == Node::kCallInputs) [[unlikely]] {
                // A neuron's call: its inputs with a place in the order, the
                // last one's subgraph first.
                next = nullptr;
                const NeuronCall& c = *node->call();
                for (std::uint32_t i = 0; i < c.terms; ++i) {
                    Node* const input = c.input(i);
                    if (input->op == Op::Leaf) continue;
                    // Its one reference is the list's, and other calls
                    // may hold the list (the other neurons of a layer).
                    if (kCheck && (input->refs != 1 || c.input_list->shared())) return false;
                    if (next != nullptr) stack.push_far(next);
                    next = input;
                }
                if (next == nullptr) {
                    if (stack.far_empty()) break;
                    next = stack.pop_far();
                }
            } else {
                next = node->prev[todo >> 1].get();  // the last with a place
                if (kCheck && next->refs != 1) return false;
                if (todo == 3) {
                    Node* const first = node->prev[0].get();
                    if (kCheck && first->refs != 1) return false;
                    stack.push_far(first);
                }
            }
            prefetch_below<!kCheck>(next);
            node = next;
        }
        order.clear_far();
        return true;
    }

    void forget_marks() noexcept {
        for (Node** n = order.far_begin(); n != order.far_end(); ++n) Path::node(*n)->visited = 0;
        for (Node* n : order) n->visited = 0;
        order.clear_far();
        order.clear();
    }

    // What an unusually large graph needed beyond kAlwaysKeep entries per
    // list goes back to the system; the rest stays mapped, its pages in
    // place, so that the next large graph only touches new pages beyond it.
    // A record is never longer, so it stays, unless a list had to go as a
    // whole.
    void release_if_large() noexcept { order.keep_at_most(kAlwaysKeep); }
};

// Runs the steps of `n` ordered nodes from the last to the first. The order
// is known in advance, so the memory of the nodes a few steps ahead, and then
// of their operands, is requested early: a large graph is then walked at
// memory bandwidth rather than at memory latency. The last few steps have
// nothing ahead of them and run on their own. 64 and 32 steps ahead walk a
// long chain faster than nearer distances, and the lines asked for (three
// per step at most, 12 KiB) still fit in the first-level cache until they
// are used. Each node walked loses its mark.
[[gnu::always_inline]] inline void Node::walk_order(Node* const* order, std::size_t n) noexcept {
    constexpr std::size_t kNodeAhead = 64, kOperandsAhead = 32;
    const auto run_step = [](Node* node) noexcept {
        node->visited = 0;
        node->local_backward();
    };
    std::size_t k = n;
    // See Note [Prefetching small graphs] in node_storage.h.
    const std::size_t plain = k < std::size_t{kPrefetchFromNodes} ? k : kNodeAhead;
    for (; k > plain; --k) {
        __builtin_prefetch(order[k - 1 - kNodeAhead], 1);
        const Node* ahead = order[k - 1 - kOperandsAhead];
        __builtin_prefetch(ahead->prev[0].get(), 1);
        __builtin_prefetch(ahead->prev[1].get(), 1);
        run_step(order[k - 1]);
    }
    for (Node* const* step = order + k; step != order;) run_step(*--step);
}

void Node::backward() {
    static BackwardScratch graph;
    build_if_passed();
    try {
        if (graph.is_tree(this)) {
            grad = 1.0f;
            graph.run_tree(this);
            graph.release_if_large();
            return;
        }
        graph.order_from(this);
    } catch (...) {
        graph.forget_marks();
        graph.release_if_large();
        throw;
    }
    grad = 1.0f;
    walk_order(graph.order.data(), graph.order.size());
    graph.release_if_large();
}

}  // namespace tovelix
