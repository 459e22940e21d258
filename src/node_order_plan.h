// The order of a graph's backward pass, planned from the order its nodes are
// made in and checked node by node as each is made (Note [Ordering the graph
// as it is built]).
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "node.h"
#include "node_storage.h"

namespace tovelix {

// Note [Ordering the graph as it is built]
// A training loop builds the same graph on every step, and before its
// backward pass can walk it, a replay lays it over the recorded shape (Note
// [Replaying the order] in node_backward.cpp): one more pass over every node,
// when the graph (2 MiB of nodes on the demo's step) has already left the
// second-level cache. A loop also makes the graph's nodes in the same order
// on every step, and while a node is being made, it and its operands are in
// hand. So once a graph has been replayed, the positions of its nodes are
// learnt by the order they were made in (the plan), and the nodes of the
// graphs after it are checked against the plan as they are made: the i-th
// operation node made since the last backward pass must have the shape of
// the i-th planned node, each of its operands with a place in the order must
// be the node already put at the planned operand's position, and then the
// node takes its own planned position, if it has one (a node the start does
// not reach has none). A backward pass that starts from the node at the last
// position, with every planned node made and checked, has its order ready:
// it neither replays nor searches.
//
// That order is the one a search would find. Every position belongs to one
// planned node, and so holds the one node made at that node's place in the
// sequence: distinct nodes, since all are alive together. Each was checked
// against the positions of the nodes made before it, and its operand slots
// are still as they were checked. So below the start, the graph is the
// planned one node for node, with the same operands in the same slots and
// the same leaves, and a depth-first search would take the same turns: the
// steps, and every rounding of the gradients, are those of a search.
//
// Two events could make a checked position wrong: the node dies (its block
// may then go to a later node, which the stale position would take for it),
// or clear_prev changes its operands. Both are rare, and both look at the
// node's flags already: a node that takes a position is marked kPlanned, and
// either event on a marked node gives the plan up until the next backward
// pass. Every backward pass takes the mark off the nodes it walks, so the
// graphs of earlier steps die unmarked. A mark left on a node that no pass
// reached (a graph that matched the plan's start, evaluated and dropped)
// costs at most the gain of the log it dies in.
//
// A layer makes its sums without the plan, and checks each sum's nodes
// afterwards, in a loop of their own (OrderPlan::Cursor::check_sum): node by
// node, the checks left the loop that makes them short of registers, at 26
// more instructions a node. A sum's own operands are the nodes made just
// before it, so all the plan must say is that a neuron's sum of as many
// terms, rectified or not, was made at that place (OrderPlan::sums, found
// when the plan is learnt); only the inputs are looked up.
//
// Learning: after a search records a new shape, and again when a graph that
// replays did not follow the plan (at most kLearningTries times a recorded
// shape), the operation nodes made until the next pass are listed in the
// learning log, each marked as a planned node is, so that the log never
// holds a node that died. If that pass replays, the positions are read off
// the listed nodes. A graph that does not follow the plan costs a check of
// its first differing node, and its pass replays or searches as before. A
// pass over a tree in between (tovelix.params moves values with them) starts
// the count of nodes made again, and keeps a learning log learning.
//
// On the demo's training step (66,000 nodes; alternating processes, 10th
// percentile of 200 steps), the backward pass went from 430 us (replay and
// walk) to 230, the forward calls from 440 to 515; in instructions, from
// 9.80M to 9.14M a step, the check at about 14 a node and the planned walk
// at 22. The replay it spares took 200 us, 3 ns a node for 20
// instructions: it read the graph back from the last-level cache, where the
// check finds each node in the first level. (The walk then went to 160 us
// when the rules' dispatch stopped leaning on one indirect jump: see
// apply_rule in node_ops.h.)

// A planned node: what the node made at its place in the sequence must be,
// in one word, so that the plan of the demo's step is half a MiB: bits 0-3
// the node's shape (Node::shape, whose operand count is at most 2), or
// kBeyond (a count of 3) for the entry after the last, which no node has;
// bits 4-23 the node's position in the order plus one, 0 for none; bits
// 24-43 and 44-63 the positions of its first and second operand, where the
// shape gives them a place in the order (a planned node with a position has
// such operands only at positions). Orders of fewer than 2^20 - 1 nodes
// are planned.
struct PlannedNode {
    std::uint64_t word;

    static constexpr unsigned kShapeBits = 4, kPositionBits = 20;
    static constexpr std::uint64_t kShapeMask = (1u << kShapeBits) - 1,
                                   kPositionMask = (1u << kPositionBits) - 1;
    static constexpr std::uint8_t kBeyond = 3;
    static constexpr std::uint32_t kMostOrdered = kPositionMask - 1;

    static constexpr PlannedNode make(std::uint8_t shape, std::uint32_t position_plus_one,
                                      std::uint32_t first, std::uint32_t second) noexcept {
        return {shape | std::uint64_t{position_plus_one} << kShapeBits |
                std::uint64_t{first} << (kShapeBits + kPositionBits) |
                std::uint64_t{second} << (kShapeBits + 2 * kPositionBits)};
    }
    std::uint8_t shape() const noexcept { return static_cast<std::uint8_t>(word & kShapeMask); }
    std::uint32_t position_plus_one() const noexcept {
        return static_cast<std::uint32_t>(word >> kShapeBits & kPositionMask);
    }
    std::uint32_t first() const noexcept {
        return static_cast<std::uint32_t>(word >> (kShapeBits + kPositionBits) & kPositionMask);
    }
    std::uint32_t second() const noexcept {
        return static_cast<std::uint32_t>(word >> (kShapeBits + 2 * kPositionBits));
    }
};
static_assert(PlannedNode::kShapeBits + 3 * PlannedNode::kPositionBits == 64);

class OrderPlan {
public:
    enum class Mode : std::uint8_t { Off, Learning, Checking };
    // How a backward pass found its order, for begin().
    enum class Pass : std::uint8_t { Planned, Replayed, Recorded, Tree, Other };

    // Checks a node as it is made (or lists it, while learning), through a
    // cursor that keeps the plan's state in registers for a loop that makes
    // many nodes. Nothing else may make a node while a cursor lives;
    // destroying a node meanwhile may give the plan up, which the cursor's
    // end keeps.
    class Cursor;

    // What a new operation node starts with in its flags (kPlanned or 0),
    // the node checked or listed. Does not throw, does not allocate.
    static inline std::uint8_t note(const Node* node) noexcept;

    // Gives the plan up until the next backward pass: a node it marked dies
    // or loses its operands. Does not throw, does not allocate.
    static inline void give_up() noexcept;

    static constexpr std::uint32_t sum_word(std::size_t terms, bool rectified) noexcept {
        return static_cast<std::uint32_t>(terms << 1 | (rectified ? 1 : 0));
    }

    // Whether a backward pass from `start` finds its order ready in the
    // list that begin() gave the plan.
    static inline bool ready(const Node* start) noexcept;

    // Called by a backward pass whose replay has just ordered the graph in
    // `order`, every node there marked visited: learns the plan from the
    // nodes listed since the last pass, if they are being listed. Does not
    // throw.
    static void learn(ScratchList<Node*>& order) noexcept;

    // Called at the end of every backward pass, with how it found its order
    // and its list (as it stays for the next pass): the nodes made from now
    // on are checked against the plan, listed for learning, or left alone.
    // Does not throw.
    static void begin(ScratchList<Node*>& order, Pass pass) noexcept;

private:
    // The state, in the one instance `order_plan` (trivially destroyed, so
    // that nodes dying during process exit may still give the plan up; the
    // lists it points into are never freed at exit either).
    Mode mode = Mode::Off;
    bool learnt = false;     // this pass learnt the plan (learn to begin)
    int tries = 0;           // learning logs left for the recorded shape
    std::uint32_t made = 0;  // operation nodes made since the last pass
    // Checking: the planned nodes (followed by one that no node matches),
    // their number, the order's length and its memory (the backward pass's
    // list, untouched until the next pass).
    const PlannedNode* plan = nullptr;
    // For each planned node, sum_word(terms, rectified) if a neuron's sum of
    // that many terms starts there (Note [Ordering the graph as it is
    // built]), 0 if none does.
    const std::uint32_t* sums = nullptr;
    std::uint32_t length = 0;
    std::uint32_t ordered = 0;
    Node** order = nullptr;
    // Learning: the nodes made, in the order made.
    Node** log = nullptr;
    std::uint32_t log_room = 0;

    static constexpr int kLearningTries = 2;

    [[gnu::noinline]] static std::uint8_t note_slow(const Node* node) noexcept;
    static void unmark_listed() noexcept;
    static void find_sums(Node* const* listed, std::uint32_t m, std::uint32_t* sums) noexcept;
};

extern constinit OrderPlan order_plan;

inline std::uint8_t OrderPlan::note(const Node* node) noexcept {
    if (order_plan.mode == Mode::Off) return 0;
    return note_slow(node);
}

inline void OrderPlan::give_up() noexcept { order_plan.mode = Mode::Off; }

inline bool OrderPlan::ready(const Node* start) noexcept {
    const OrderPlan& p = order_plan;
    return p.mode == Mode::Checking && p.made == p.length && p.ordered != 0 &&
           p.order[p.ordered - 1] == start;
}

class OrderPlan::Cursor {
public:
    Cursor() noexcept
        : mode(order_plan.mode),
          next(mode == Mode::Checking ? order_plan.plan + order_plan.made : nullptr),
          order(order_plan.order),
          listed(mode == Mode::Learning ? order_plan.log + order_plan.made : nullptr),
          log_end(mode == Mode::Learning ? order_plan.log + order_plan.log_room : nullptr) {}
    ~Cursor() {
        if (mode == Mode::Checking) {
            order_plan.made = static_cast<std::uint32_t>(next - order_plan.plan);
        } else if (mode == Mode::Learning) {
            order_plan.made = static_cast<std::uint32_t>(listed - order_plan.log);
        }
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    template <Mode kMode>
    using As = std::integral_constant<Mode, kMode>;

    // Calls f with the cursor's mode as a type (As<mode>), so that a loop
    // that makes many nodes is compiled once for each mode, with nothing of
    // the others in it.
    template <class F>
    decltype(auto) with_mode(F&& f) {
        switch (mode) {
            case Mode::Checking:
                return f(As<Mode::Checking>{});
            case Mode::Learning:
                return f(As<Mode::Learning>{});
            case Mode::Off:
                break;
        }
        return f(As<Mode::Off>{});
    }

    // The flags of a node about to be made in `block`, of shape `shape` with
    // operands `a` and `b` (those the shape gives a place in the order are
    // read), in the cursor's mode kMode: kPlanned when it takes a position
    // or is listed. The first node that fails gives the plan up; it and
    // every node after it get 0 and change nothing.
    template <Mode kMode>
    std::uint8_t note(As<kMode>, void* block, std::uint8_t shape, const Node* a,
                      const Node* b) noexcept {
        if constexpr (kMode == Mode::Checking) {
            // A node beyond the plan meets the entry after the last, whose
            // shape no node has.
            const PlannedNode p = *next;
            if (p.shape() != shape) return fail();
            const std::uint32_t position = p.position_plus_one();
            if (position != 0) {
                const unsigned with_order = Node::operands_with_order(shape);
                if ((with_order & 1) && order[p.first()] != a) return fail();
                if ((with_order & 2) && order[p.second()] != b) return fail();
                order[position - 1] = static_cast<Node*>(block);
            }
            ++next;
            return position != 0 ? Node::kPlanned : 0;
        } else if constexpr (kMode == Mode::Learning) {
            if (listed == log_end) return fail();
            *listed++ = static_cast<Node*>(block);
            return Node::kPlanned;
        } else {
            return 0;
        }
    }

    // Checks the nodes of a neuron's sum that WeightedSum has just made
    // without notes but marked as planned, from `top` down: `terms` products
    // of a weight and an input of `x` and sums, then a rectifier when
    // `rectified`; and places them. That is what note would have done node
    // by node, in Checking mode, but in a loop of its own (in the loop that
    // makes the nodes, it leaves that loop short of registers), and knowing
    // what the nodes are: the plan says where a sum of that many terms was
    // made (see OrderPlan::sums), so only the inputs are checked, as note
    // checks operands. A sum that fails loses its marks, so that its death
    // gives up no later plan (a sum of tovelix.params, say, made between two
    // training steps).
    void check_sum(Node* top, std::span<const NodePtr> x, std::size_t terms,
                   bool rectified) noexcept {
        const std::size_t count = 2 * terms + (rectified ? 1 : 0);
        const auto at = static_cast<std::size_t>(next - order_plan.plan);
        if (terms == 0 || order_plan.length - at < count ||
            order_plan.sums[at] != OrderPlan::sum_word(terms, rectified)) {
            return unmark_sum(top, terms, rectified);
        }
        // The entries of the sum's nodes, in the order made: product 0,
        // sum 0, product 1, ..., sum terms - 1, then the rectifier; each
        // with a position, since the start reaches the top.
        const PlannedNode* const first = next;
        const auto place = [&](const PlannedNode& p, Node* node) {
            order[p.position_plus_one() - 1] = node;
        };
        Node* sum = top;
        if (rectified) {
            place(first[count - 1], sum);
            sum = sum->prev[0].get();
        }
        for (std::size_t i = terms; i-- > 0;) {
            const PlannedNode product = first[2 * i];
            const Node* const input = x[i].get();
            if (input->op == Op::Leaf) {
                if (!(product.shape() & kInputLeaf)) return unmark_sum(top, terms, rectified);
            } else if ((product.shape() & kInputLeaf) || order[product.second()] != input) {
                return unmark_sum(top, terms, rectified);
            }
            place(first[2 * i + 1], sum);
            place(product, sum->prev[1].get());
            sum = sum->prev[0].get();
        }
        next += count;
    }

private:
    // The shape bit of a product whose second operand, the input, is a leaf.
    static constexpr std::uint8_t kInputLeaf = Node::make_shape(0, 2);

    // Gives the plan up for a sum that failed check_sum, and takes off the
    // marks its nodes were made with.
    [[gnu::cold]] void unmark_sum(Node* top, std::size_t terms, bool rectified) noexcept {
        fail();
        Node* sum = top;
        if (rectified) {
            sum->flags = 0;
            sum = sum->prev[0].get();
        }
        for (std::size_t i = terms; i-- > 0;) {
            sum->flags = 0;
            sum->prev[1]->flags = 0;
            sum = sum->prev[0].get();
        }
    }

    // Gives the plan up, and sends every later node of this cursor to the
    // entry after the last (or the end of the log).
    [[gnu::cold]] std::uint8_t fail() noexcept {
        give_up();
        if (mode == Mode::Checking) next = order_plan.plan + order_plan.length;
        listed = log_end;
        return 0;
    }

    Mode mode;
    const PlannedNode* next;
    Node** order;
    Node** listed;
    Node** log_end;
};

}  // namespace tovelix
