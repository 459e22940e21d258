#include "node.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>

#include "node_ops.h"
#include "node_storage.h"

namespace tovelix {

namespace {

// Live-node counter: construction adds one, destruction takes one away.
std::int32_t n_nodes = 0;

}  // namespace

// Looked up only for nodes whose operands were released, so the common path
// of the backward pass never touches it. Never destroyed: nodes held by other
// static objects may die during process exit, after this file's statics.
std::unordered_map<const Node*, Node::Released>& Node::released_table() {
    static auto* table = new std::unordered_map<const Node*, Released>();
    return *table;
}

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
    if (released) released_table().erase(this);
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
    // The labels of the operation table, as the strings Python reads.
    static const auto labels = [] {
        std::array<std::string, ops::kOps> copy;
        for (std::size_t i = 0; i < ops::kOps; ++i) copy[i] = std::string(ops::kLabels[i]);
        return copy;
    }();
    return labels[static_cast<std::size_t>(op)];
}

void Node::clear_prev() {
    if (n_prev == 0) return;
    if (op != Op::Leaf) {
        Released kept;
        for (std::uint8_t i = 0; i < n_prev; ++i) {
            kept.ref[i] = prev[i];
            kept.value[i] = prev[i]->data;
        }
        released_table().insert_or_assign(this, std::move(kept));
        released = 1;
    }
    NodePtr operands[2] = {std::move(prev[0]), std::move(prev[1])};
    n_prev = 0;
    leaf_operands = 0;
    Teardown::release(operands[0]);
    Teardown::release(operands[1]);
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
    const float value = ops::Rule<Op::Add>::value(a->get_data(), b->get_data());
    return Node::make(value, Op::Add, std::move(a), std::move(b));
}

NodePtr operator*(NodePtr a, NodePtr b) {
    const float value = ops::Rule<Op::Mul>::value(a->get_data(), b->get_data());
    return Node::make(value, Op::Mul, std::move(a), std::move(b));
}

NodePtr operator-(NodePtr a) {
    const float value = ops::Rule<Op::Neg>::value(a->get_data());
    return Node::make(value, Op::Neg, std::move(a));
}

NodePtr leaky_relu(NodePtr a) {
    const float value = ops::Rule<Op::LeakyReLU>::value(a->get_data());
    return Node::make(value, Op::LeakyReLU, std::move(a));
}

NodePtr pow(NodePtr a, float exponent) {
    const float value = ops::Rule<Op::PowNumber>::value(a->get_data(), exponent);
    return Node::make(value, Op::PowNumber, std::move(a), nullptr, exponent);
}

NodePtr pow(NodePtr a, NodePtr exponent) {
    const float value = ops::Rule<Op::PowNode>::value(a->get_data(), exponent->get_data());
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
NodePtr div(const NodePtr& self, const NodePtr& other) { return self * pow(other, -1.0f); }
NodePtr rdiv(const NodePtr& self, const NodePtr& other) { return other * pow(self, -1.0f); }

}  // namespace tovelix
