// The backward pass, without native recursion. Node::backward (at the end)
// tries four ways through a graph, cheapest first: the order planned and
// checked as the graph was made (Note [Ordering the graph as it is built] in
// node_order_plan.h); replaying the order of the last graph of the same
// shape (Note [Replaying the order]); walking a graph that is a tree below
// its start node, with no order at all (Note [Graphs that are trees]); and a
// full depth-first search (Notes [One buffer for the order and the path] and
// [Finished on the way down]). The order found by a plan, a replay or a
// search is then walked back, running every local step. bench/README.md
// names the workload that times each way.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "node.h"
#include "node_ops.h"
#include "node_order_plan.h"
#include "node_storage.h"

namespace tovelix {

// Inlined into the walk: a call per node costs a sixth of the walk's
// instructions in saving and restoring registers.
[[gnu::always_inline]] inline void Node::local_backward_live() const noexcept {
    ops::apply_rule(op, ops::LiveStep{grad, data, prev[0].get(), prev[1].get()});
}

[[gnu::always_inline]] inline void Node::local_backward() const noexcept {
    if (released()) {
        local_backward_released();
        return;
    }
    local_backward_live();
}

[[gnu::noinline]] void Node::local_backward_released() const noexcept {
    const auto found = released_table().find(this);
    if (found == released_table().end()) return;
    const Released& kept = found->second;
    // A power with a number keeps its exponent in its second slot.
    Node* const second = has_second_slot() ? kept.ref[1] : prev[1].get();
    ops::apply_rule(op,
                    ops::KeptStep{{grad, data, kept.ref[0], second}, kept.value[0], kept.value[1]});
}

// Note [Replaying the order]
// A training loop builds a graph of the same shape on every step and orders
// it from scratch each time, and ordering chases every pointer of the graph
// one after another. So the last order's shape is kept: for each position in
// the order, the node's operand count, which operands are leaves, and the
// positions of the others (operands always come earlier in a post-order).
// The next pass first tries to lay the new graph over that shape, from the
// start node down, in reverse order:
//   - the start node takes the last position;
//   - a node must have the recorded operand count and leaf operands, and must
//     not hold a position already (each node is marked as it is checked);
//   - its other operands fill the recorded positions, or, where an operand
//     of a later node reached that position first, must be the node there.
// Each position but the last is the operand of a later one in the order it
// was recorded from (its node was reached through one), so every position is
// filled before it is checked, and only through nodes already checked, which
// keep their operands alive: no pointer is followed to a node that may be
// gone. If every check passes, the positions map the old graph's ordered
// nodes one-to-one onto the new graph's, with the same operands in the same
// slots and the same leaves, so a depth-first search of the new graph would
// take the same turns and produce exactly this order: the steps, and every
// rounding of the gradients, are the same as after a full search. At the
// first check that fails the marks are taken off again and the pass orders
// the graph from scratch.
//
// The addresses of the new nodes play no part, only the shape. A shape is
// recorded after a full search whose order has as many nodes as the search
// before it (a hint that the same graph is being built again), and only for
// orders the scratch space keeps anyway (see release_if_large). It stays
// until the next one is recorded, so graphs of other shapes in between (an
// evaluation, say) cost one failed check each and leave it in place.

// Note [One buffer for the order and the path]
// The search keeps two lists: the order, and the path from the start node
// to the node in hand (its work stack). A node is on the path until all its
// operands are ordered, then it moves to the order, and no node is on both
// or twice on either: together they never hold more entries than the final
// order. So they share one list, the path growing down from the far end of
// its memory. On a chain of millions of nodes the path grows as long as the
// order (a neuron's sum leaves each sum and its product on it, see Note
// [Finished on the way down]), and a process pays dearly for memory it
// touches for the first time (on this kind of virtual machine up to 2 ms
// per MiB, against 0.14 to write it again): a path of its own would double
// the new memory of a first backward pass. The path costs one copy when the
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
// instructions (their counts differ by 2% either way), and pays on long
// paths whose nodes have left the caches. Alternating builds with and
// without it: on the recurrence of bench/run.py's backward workload (1.6M
// nodes, a chain that is not a tree) 17.6 and 18.6 ns per node against 22.9
// and 23.3 without (two runs each); on a 2M-node chain held at its bottom
// 11.5 against 14.3 (medians of 7 processes each); on mlp_large's network
// graph no difference beyond the noise.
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
// twice. Leaves may be shared: they have no place in the order. A shared
// subexpression, a hidden layer's outputs feeding every neuron of the next
// layer, or an intermediate result held in a Python variable ends the
// check at the first such node, having changed nothing, and the pass
// searches the graph in full (after trying the recorded order, see Note
// [Replaying the order]).
// On a neuron's sum of millions of terms the two walks take about 17 ns per
// node, where a search and the walk of its order took 26 in later passes
// and 50 in the first one of a process (which paid for fresh memory for the
// order). Neither walk writes anything but gradients: not even the marks
// of Note [Ordering the graph as it is built], whose clearing (only where
// set) took a tenth longer on a chain of 2M nodes. The price is a
// graph that is a tree but for a node near the end of the check: it is
// read once more before its full search, about 5 ns per node on a long
// chain, once per pass until its order is recorded. The networks' graphs
// are not trees, but their check ends within a few dozen nodes.

// The backward pass's scratch space: its order and path, and the recorded
// shape of the last order, kept between calls so that a training loop does
// not allocate them again on every step. The pass runs under the interpreter
// lock and never re-enters itself.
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

    // One position of the recorded order (see Note [Replaying the order]).
    // `word`: bits 0-7 the node's shape (its operand count and which operands
    // are leaves, as Node::shape holds them; bits 4-7 are 0), so that the
    // low 16 bits are what Node::shape_and_mark gives for the node unmarked,
    // and one comparison checks both; bits 8-9 which operands are the first
    // to reach their position (counting from the end of the order, first
    // operand first), bits 10-11 which operands have a position (the shape
    // tells, but reading it here saves working it out again), and from bit
    // 12 the position of the first operand. `second`: the position of the
    // second operand. Orders of at most kAlwaysKeep nodes are recorded, so
    // a position is below kAlwaysKeep and fits in the bits from
    // kPositionShift up (checked where kAlwaysKeep is set).
    struct Position {
        std::uint32_t word;
        std::uint32_t second;
    };
    static constexpr std::uint32_t kShapeBits = 0xff, kReachesFirst = 1u << 8,
                                   kHasPosition = 1u << 10, kPositionShift = 12;
    ScratchList<Position> shape;
    std::size_t recorded = 0;   // the length of the recorded order; 0 for none
    std::size_t last_full = 0;  // the length of the last order searched in full

    // The scratch space stays for the next pass up to a million entries per
    // list (8 MiB); what an unusually large graph needed beyond that goes
    // back to the system.
    static constexpr std::size_t kAlwaysKeep = std::size_t{1} << 20;
    static_assert(kAlwaysKeep - 1 <= (std::uint32_t{0xffffffff} >> kPositionShift),
                  "a recorded position must fit above the bits of its word's flags");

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
                node = operand;
                i = 0;
            }
        }
        list.store();
    }

    // Going down from `node`: nodes are made in address order, so the nodes
    // below it most likely lie just below it in memory, and asking for that
    // memory early turns a walk down a chain into a stream. Going down a
    // chain took about 5 ns per node once it streamed (nodes of 40 bytes
    // then; now 32), so memory 1 and 3 KiB below arrives some 130 and 400 ns
    // ahead of its use, more than the latency of memory; nearer (256 and
    // 512 bytes) left the walk down a 2M-node chain waiting a third longer.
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
        return last->refs == 1 && operands_with_order(last) == 0 && !last->visited;
    }

    // On the way back up a long path, the nodes waiting on it were entered
    // long ago and have left the caches; ask for those that are still to be
    // looked at, and then for the operands they look at next, a few levels
    // ahead. Finished nodes are only appended: they are not read.
    // These distances are the path's own, not those of the walk of the order
    // in Node::backward. The operand is asked for nearer than its node, once
    // the node has arrived: finding the operand reads the node, and reading
    // a node still on its way would stall the search. The walk's distances
    // (64 and 32) made no search faster: on a 2M-node chain held at its
    // bottom and on a scalar recurrence of 1.6M nodes, alternating the two
    // builds (7 processes each), they took 2-4% longer, within the noise.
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
            if constexpr (!kCheck) node->local_backward();
            const unsigned todo = operands_with_order(node);
            Node* next;
            if (todo == 0) {
                if (stack.far_empty()) break;
                next = stack.pop_far();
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

    // Lays the graph below `start` over the recorded shape and leaves its
    // order in `order`, every node in it marked; false, with no marks left,
    // when the graph does not fit (see Note [Replaying the order]). The
    // record stays for the graphs to come. Each position is written before
    // it is read, so the list is not cleared first; it usually has the
    // right length already, left by the pass before. Does not allocate: the
    // list still has the room it had for the recorded order.
    bool replay(Node* start) noexcept {
        const std::size_t n = recorded;
        if (n == 0 || start->op == Op::Leaf) return false;
        const Position* const rec = shape.data();
        if (start->shape != (rec[n - 1].word & kShapeBits)) return false;
        if (order.capacity() < n) return false;
        order.resize(n);
        Node** const at = order.data();
        at[n - 1] = start;
        for (std::size_t k = n; k-- > 0;) {
            Node* const node = at[k];
            const Position p = rec[k];
            // One test for both: not marked, and the recorded shape.
            if (node->shape_and_mark() != (p.word & kShapeBits)) return give_up(k + 1);
            node->visited = 1;
            if (p.word & kHasPosition &&
                !reach(at, p.word >> kPositionShift, p.word & kReachesFirst, node->prev[0].get())) {
                return give_up(k);
            }
            if (p.word & (kHasPosition << 1) &&
                !reach(at, p.second, p.word & (kReachesFirst << 1), node->prev[1].get())) {
                return give_up(k);
            }
        }
        return true;
    }

    // An operand reaching its recorded position: the first to get there
    // fills it, any later one must find itself there.
    static bool reach(Node** at, std::uint32_t position, bool first, Node* operand) noexcept {
        if (first) {
            __builtin_prefetch(operand);  // it is checked when the pass gets down to it
            at[position] = operand;
            return true;
        }
        return at[position] == operand;
    }

    // Takes the marks off the positions from `checked` on, which replay has
    // marked, and empties the order.
    bool give_up(std::size_t checked) noexcept {
        for (std::size_t k = checked; k < order.size(); ++k) order[k]->visited = 0;
        order.clear();
        return false;
    }

    // Called after a full search: records the order's shape when it is as
    // long as the one before, and says whether it did (see Note [Replaying
    // the order]). The operand positions are found through the nodes
    // themselves: each ordered node's gradient holds its position for a
    // moment, its real gradient waiting in its record, and is put back as
    // soon as the nodes above it have read the position. The search's marks
    // tell which operand reaches a position first: it takes the mark off.
    // Nothing else runs meanwhile, and the backward pass takes off the marks
    // that are left.
    bool record() noexcept {
        const std::size_t n = order.size();
        if (n == 0) return false;
        const bool again = n == last_full;
        last_full = n;
        if (!again || n > kAlwaysKeep) return false;
        recorded = 0;
        try {
            shape.resize(n);
        } catch (...) {
            return false;  // short of memory: the next pass searches in full
        }
        Node* const* const at = order.data();
        Position* const rec = shape.data();
        for (std::size_t k = 0; k < n; ++k) {
            rec[k].word = std::bit_cast<std::uint32_t>(at[k]->grad);
            at[k]->grad = std::bit_cast<float>(static_cast<std::uint32_t>(k));
        }
        // From the last position down: a node's users come later in the order,
        // so they have all read its position once its gradient is put back.
        for (std::size_t k = n; k-- > 0;) {
            Node* const node = at[k];
            const unsigned others = operands_with_order(node);
            std::uint32_t word = node->shape | others * kHasPosition;
            std::uint32_t position[2] = {0, 0};
            for (unsigned i = 0; i < 2; ++i) {
                if (!(others & (1u << i))) continue;
                Node* const operand = node->prev[i].get();
                position[i] = std::bit_cast<std::uint32_t>(operand->grad);
                if (operand->visited) {
                    word |= kReachesFirst << i;
                    operand->visited = 0;
                }
            }
            const std::uint32_t grad = rec[k].word;
            rec[k] = {word | position[0] << kPositionShift, position[1]};
            node->grad = std::bit_cast<float>(grad);
        }
        recorded = n;
        return true;
    }

    // What an unusually large graph needed beyond kAlwaysKeep entries per
    // list goes back to the system; the rest stays mapped, its pages in
    // place, so that the next large graph only touches new pages beyond it.
    // A record is never longer, so it stays, unless a list had to go as a
    // whole.
    void release_if_large() noexcept {
        order.keep_at_most(kAlwaysKeep);
        shape.keep_at_most(kAlwaysKeep);
        if (shape.capacity() < recorded) recorded = 0;
    }
};

// Runs the steps of `n` ordered nodes from the last to the first. The order
// is known in advance, so the memory of the nodes a few steps ahead, and then
// of their operands, is requested early: a large graph is then walked at
// memory bandwidth rather than at memory latency. The last few steps have
// nothing ahead of them and run on their own. On a 2M-node chain, 64 and 32
// steps ahead walked about a tenth faster than 16 and 8; the lines asked for
// (three per step at most, 12 KiB) still fit in the first-level cache until
// they are used. Each node walked loses its mark, and the mark of Note
// [Ordering the graph as it is built]; a planned order (kPlanned) holds
// neither nodes marked visited nor released ones (clear_prev on a planned
// node gives the plan up).
template <bool kPlanned>
[[gnu::always_inline]] inline void Node::walk_order(Node* const* order, std::size_t n) noexcept {
    constexpr std::size_t kNodeAhead = 64, kOperandsAhead = 32;
    const auto run_step = [](Node* node) noexcept {
        node->flags &= ~Node::kPlanned;
        if constexpr (kPlanned) {
            node->local_backward_live();
        } else {
            node->visited = 0;
            node->local_backward();
        }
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
    using Pass = OrderPlan::Pass;
    Pass pass = Pass::Planned;
    if (!OrderPlan::ready(this)) {
        pass = Pass::Replayed;
        if (graph.replay(this)) {
            OrderPlan::learn(graph.order);
        } else {
            try {
                if (graph.is_tree(this)) {
                    grad = 1.0f;
                    graph.run_tree(this);
                    graph.release_if_large();
                    OrderPlan::begin(graph.order, Pass::Tree);
                    return;
                }
                graph.order_from(this);
            } catch (...) {
                graph.forget_marks();
                graph.release_if_large();
                OrderPlan::begin(graph.order, Pass::Other);
                throw;
            }
            pass = graph.record() ? Pass::Recorded : Pass::Other;
        }
    }
    grad = 1.0f;
    if (pass == Pass::Planned) {
        walk_order<true>(graph.order.data(), graph.order.size());
    } else {
        walk_order<false>(graph.order.data(), graph.order.size());
    }
    // The order stays in its list: a replay needs the list at its length.
    graph.release_if_large();
    OrderPlan::begin(graph.order, pass);
}

}  // namespace tovelix
