// Learning the plan of Note [Ordering the graph as it is built], and the
// choice, at the end of each backward pass, of what the nodes made until the
// next one are for.
#include "node_order_plan.h"

#include <bit>
#include <cstddef>

namespace tovelix {

constinit OrderPlan order_plan;

namespace {

// The memory of the plan, the learning log and the gradients put aside while
// learning. Never destroyed: nodes may die during process exit.
struct PlanLists {
    ScratchList<PlannedNode> planned;
    ScratchList<std::uint32_t> sums;
    ScratchList<Node*> listed;
    ScratchList<float> kept_grads;
};

PlanLists& plan_lists() {
    static auto* lists = new PlanLists();
    return *lists;
}

}  // namespace

// Where the listed nodes hold a neuron's sum as WeightedSum makes it, all of
// it in the order: a product of a leaf and an input, the bias (a leaf) plus
// that product, then for each further term a product of a leaf and an input
// and the sum so far plus that product; and when the node after the last sum
// is a rectifier of it, that too. sums[i] is sum_word(terms, rectified) for a
// sum whose first product is listed at i, 0 where none starts. A longer run
// of terms than a layer makes, or a rectifier the layer does not make, only
// makes its check fail: sums[i] must match exactly.
void OrderPlan::find_sums(Node* const* listed, std::uint32_t m, std::uint32_t* sums) noexcept {
    const auto product = [&](std::uint32_t i) {
        const Node* n = listed[i];
        return n->op == Op::Mul && n->visited && (n->shape & Node::make_shape(0, 1)) != 0;
    };
    const auto sum_of = [&](std::uint32_t i, const Node* below) {
        const Node* n = listed[i];
        return n->op == Op::Add && n->visited && n->prev[0].get() == below &&
               n->prev[1].get() == listed[i - 1];
    };
    for (std::uint32_t i = 0; i < m; ++i) sums[i] = 0;
    for (std::uint32_t i = 0; i + 1 < m; ++i) {
        if (!product(i) || !(listed[i + 1]->shape & Node::make_shape(0, 1))) continue;
        if (!sum_of(i + 1, listed[i + 1]->prev[0].get())) continue;
        std::uint32_t j = i + 2, terms = 1;
        while (j + 1 < m && product(j) && sum_of(j + 1, listed[j - 1])) {
            j += 2;
            ++terms;
        }
        const Node* const after = j < m ? listed[j] : nullptr;
        const bool rectified = after != nullptr && after->op == Op::LeakyReLU && after->visited &&
                               after->prev[0].get() == listed[j - 1];
        sums[i] = sum_word(terms, rectified);
        i = j - 1 + (rectified ? 1 : 0);
    }
}

std::uint8_t OrderPlan::note_slow(const Node* node) noexcept {
    Cursor cursor;
    return cursor.with_mode([&](auto mode) {
        return cursor.note(mode, const_cast<Node*>(node), node->shape, node->prev[0].get(),
                           node->prev[1].get());
    });
}

// Each listed node is alive and unchanged while the log is intact (a marked
// node that dies or loses its operands ends it): the marks can come off.
void OrderPlan::unmark_listed() noexcept {
    for (std::uint32_t i = 0; i < order_plan.made; ++i) order_plan.log[i]->flags &= ~Node::kPlanned;
}

void OrderPlan::learn(ScratchList<Node*>& order) noexcept {
    OrderPlan& p = order_plan;
    const std::size_t n = order.size();
    const std::uint32_t m = p.made;
    if (p.mode != Mode::Learning || m < n || n == 0 || n > PlannedNode::kMostOrdered) return;
    PlanLists& lists = plan_lists();
    try {
        lists.planned.resize(std::size_t{m} + 1);
        lists.sums.resize(m);
        lists.kept_grads.resize(n);
    } catch (...) {
        // Short of memory: the passes go on without a plan (the old one's
        // memory may have moved).
        p.length = 0;
        return;
    }
    // Each ordered node's gradient holds its position while the listed nodes
    // are read (record() in node_backward.cpp does the same); the ordered
    // nodes are the ones the replay marked.
    Node* const* const at = order.data();
    float* const kept = lists.kept_grads.data();
    for (std::size_t k = 0; k < n; ++k) {
        kept[k] = at[k]->grad;
        at[k]->grad = std::bit_cast<float>(static_cast<std::uint32_t>(k));
    }
    const auto position_of = [](const Node* node) {
        return std::bit_cast<std::uint32_t>(node->grad);
    };
    PlannedNode* const plan = lists.planned.data();
    std::size_t placed = 0;
    for (std::uint32_t i = 0; i < m; ++i) {
        Node* const node = p.log[i];
        std::uint32_t position_plus_one = 0, operand[2] = {0, 0};
        if (node->visited) {
            position_plus_one = position_of(node) + 1;
            const unsigned with_order = Node::operands_with_order(node->shape);
            for (unsigned j = 0; j < 2; ++j) {
                if (with_order & (1u << j)) operand[j] = position_of(node->prev[j].get());
            }
            ++placed;
        } else {
            node->flags &= ~Node::kPlanned;  // the walk will not pass it
        }
        plan[i] = PlannedNode::make(node->shape, position_plus_one, operand[0], operand[1]);
    }
    plan[m] = PlannedNode::make(PlannedNode::kBeyond, 0, 0, 0);
    for (std::size_t k = 0; k < n; ++k) at[k]->grad = kept[k];
    lists.kept_grads.keep_at_most(0);
    find_sums(p.log, m, lists.sums.data());
    // Every ordered node must have been made since the last pass, for its
    // place in the sequence to be known.
    if (placed != n) {
        p.length = 0;
        return;
    }
    p.plan = plan;
    p.sums = lists.sums.data();
    p.length = m;
    p.ordered = static_cast<std::uint32_t>(n);
    p.learnt = true;
}

void OrderPlan::begin(ScratchList<Node*>& order, Pass pass) noexcept {
    OrderPlan& p = order_plan;
    PlanLists& lists = plan_lists();
    const bool anything_made = p.made != 0;
    const bool was_learning = p.log != nullptr;
    // A learning log still intact holds live nodes only: unmark them unless
    // they were learnt from (which unmarked those the walk does not pass).
    if (p.mode == Mode::Learning && !p.learnt) unmark_listed();
    p.made = 0;
    Mode next = p.length != 0 ? Mode::Checking : Mode::Off;
    // Room in the learning log for twice the nodes of the recorded order: a
    // step's graph may make nodes that its start does not reach.
    std::size_t room = 2 * order.size() + 64;
    switch (pass) {
        case Pass::Planned:
            break;
        case Pass::Replayed:
            if (p.learnt || !anything_made) break;
            // The graph has the recorded shape but was not made as planned.
            if (p.tries > 0) {
                --p.tries;
                next = Mode::Learning;
            }
            break;
        case Pass::Recorded:
            p.tries = kLearningTries - 1;
            next = Mode::Learning;
            break;
        case Pass::Tree:
            // A small pass in between (tovelix.params moves values with
            // them): the log starts again, still learning if it was.
            if (was_learning) {
                next = Mode::Learning;
                room = p.log_room;
            }
            break;
        case Pass::Other:
            break;
    }
    p.learnt = false;
    if (next == Mode::Learning) {
        try {
            lists.listed.resize(room);
            p.log = lists.listed.data();
            p.log_room = static_cast<std::uint32_t>(room);
        } catch (...) {
            next = p.length != 0 ? Mode::Checking : Mode::Off;
        }
    }
    if (next != Mode::Learning) {
        lists.listed.keep_at_most(0);
        p.log = nullptr;
        p.log_room = 0;
    }
    if (next == Mode::Checking) {
        // The positions are written into the order's list as the nodes are
        // made; it keeps the room of the order the plan was learnt from.
        order.clear_far();
        if (order.capacity() < p.ordered) {
            next = Mode::Off;
            p.length = 0;
        } else {
            order.resize(p.ordered);  // within its room: does not allocate
            p.order = order.data();
        }
    }
    p.mode = next;
}

}  // namespace tovelix
