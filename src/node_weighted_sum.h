// A neuron's weighted sum, node by node, inline for the loops that make many
// sums in a row.
#pragma once

#include <cstdint>
#include <new>
#include <span>

#include "node.h"
#include "node_ops.h"
#include "node_order_plan.h"
#include "node_storage.h"

namespace tovelix {

// What a loop that makes many nodes in a row holds across them, in registers:
// the stretch of blocks they are made from and the cursor that checks them
// against the plan of the graph being built (Note [Ordering the graph as it
// is built]). Nothing else may make a node while one lives.
struct NodeMaker {
    NodeBlockStretch blocks;
    OrderPlan::Cursor plan;
};

struct WeightedSum {
    // bias + w[0]*x[0] + w[1]*x[1] + ..., summed from the left, each product
    // and sum a node, as the operators of node.h would build it (x holds at
    // least w.size() nodes); then its leaky rectifier when `rectify`. The
    // weights and the bias are a neuron's, which are leaves. Each node is
    // made where it is needed, by `make` in the plan's mode `mode` (see
    // OrderPlan::Cursor::with_mode), and each reference is moved into the
    // node that holds it.
    template <class Mode>
    static NodePtr make(NodeMaker& make, Mode mode, const NodePtr& bias, std::span<const NodePtr> w,
                        std::span<const NodePtr> x, bool rectify);
};

// Spelled out rather than `sum = std::move(sum) + w[i] * x[i]`: passing the
// operands by value through the operators costs about 4% of a training step.
// The weights and the bias are a neuron's, which are leaves: a parameter is
// made as one and an operation label never changes. That leaves one operand
// per product to look at, which the shape byte must get right: the backward
// pass skips operands that it says are leaves.
template <class Mode>
inline NodePtr WeightedSum::make(NodeMaker& make, Mode mode, const NodePtr& bias,
                                 std::span<const NodePtr> w, std::span<const NodePtr> x,
                                 bool rectify) {
    // Checked against the plan node by node, or, when it is being checked,
    // made marked as planned and checked as a whole at the end, in a loop of
    // its own (see OrderPlan::Cursor::check_sum).
    constexpr bool kCheckedAtEnd = Mode::value == OrderPlan::Mode::Checking;
    const auto flags = [&](void* block, std::uint64_t header, const Node* a,
                           const Node* b) -> std::uint64_t {
        if constexpr (kCheckedAtEnd) {
            return Node::header_flags(Node::kPlanned);
        } else {
            return Node::header_flags(
                make.plan.note(mode, block, Node::header_shape(header), a, b));
        }
    };
    // A product's header, with the bit that says its input is a leaf too;
    // a sum's by whether its first operand is the bias.
    constexpr std::uint64_t kProduct = Node::header_word(Op::Mul, Node::make_shape(2, 1)),
                            kInputLeaf =
                                Node::header_word(Op::Mul, Node::make_shape(2, 3)) ^ kProduct;
    static_assert((kInputLeaf & (kInputLeaf - 1)) == 0);
    constexpr std::uint64_t kSum = Node::header_word(Op::Add, Node::make_shape(2, 0)),
                            kFirstSum = Node::header_word(Op::Add, Node::make_shape(2, 1));
    NodePtr sum = bias;
    // Adds w[i] * x[i] to the sum, every block had before the references it
    // will hold are added.
    const auto add_term = [&](std::size_t i, std::uint64_t sum_header) {
        Node* const weight = w[i].get();
        Node* const input = x[i].get();
        const float product_value = ops::Rule<Op::Mul>::value(weight->data, input->data);
        std::uint64_t product_header =
            kProduct | (input->op == Op::Leaf ? kInputLeaf : std::uint64_t{0});
        void* const product_block = make.blocks.take();
        product_header |= flags(product_block, product_header, weight, input);
        weight->add_ref();
        input->add_ref();
        NodePtr product(NodePtr::Adopt{}, new (product_block) Node(Node::Token{}, product_value,
                                                                   product_header, weight, input));
        const float sum_value = ops::Rule<Op::Add>::value(sum->data, product_value);
        void* const sum_block = make.blocks.take();
        sum_header |= flags(sum_block, sum_header, sum.get(), product.get());
        sum = NodePtr(NodePtr::Adopt{}, new (sum_block) Node(Node::Token{}, sum_value, sum_header,
                                                             sum.detach(), product.detach()));
    };
    if (!w.empty()) add_term(0, kFirstSum);
    for (std::size_t i = 1; i < w.size(); ++i) add_term(i, kSum);
    if (rectify) {
        const float value = ops::Rule<Op::LeakyReLU>::value(sum->data);
        std::uint64_t header =
            Node::header_word(Op::LeakyReLU, Node::make_shape(1, w.empty() ? 1 : 0));
        void* const block = make.blocks.take();
        header |= flags(block, header, sum.get(), nullptr);
        sum = NodePtr(NodePtr::Adopt{},
                      new (block) Node(Node::Token{}, value, header, sum.detach(), nullptr));
    }
    if constexpr (kCheckedAtEnd) make.plan.check_sum(sum.get(), x, w.size(), rectify);
    return sum;
}

}  // namespace tovelix
