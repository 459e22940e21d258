#include "node.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <new>
#include <sstream>

#include "node_ops.h"
#include "node_storage.h"

namespace tovelix {

static_assert(sizeof(Node) <= kNodeBlock && alignof(Node) <= alignof(std::max_align_t) &&
                  kNodeBlock % alignof(Node) == 0,
              "a node must fit its block, and blocks must keep nodes aligned");

// Note [Released operands]
// clear_prev on an operation node drops its operands, but its local step
// still needs them: it passes gradient to those that are alive and reads the
// values of those that are gone. So the node's entry in the released table
// keeps plain pointers to the operands, and each operand is "watched": the
// watchers table lists, for every watched node, the released nodes that point
// at it. A watched node that dies clears those pointers, and the step reads
// the value saved at release time instead; a released node that dies takes
// its pairs out again. Both tables are only ever touched on these rare paths,
// never by building or differentiating ordinary graphs, and erasing from them
// cannot fail, so destruction stays free of failures.
//
// Neither table is ever destroyed: nodes held by other static objects may die
// during process exit, after this file's statics.
std::unordered_map<const Node*, Node::Released>& Node::released_table() {
    static auto* table = new std::unordered_map<const Node*, Released>();
    return *table;
}

namespace {

// watched node -> released node that points at it (once per operand slot)
std::unordered_multimap<const Node*, const Node*>& watchers() {
    static auto* table = new std::unordered_multimap<const Node*, const Node*>();
    return *table;
}

}  // namespace

Node::Node(Token, float data_, Op op_, NodePtr a, NodePtr b, float exponent_) noexcept
    : data(data_), exponent(exponent_), op(op_) {
    unsigned count = 0, leaves = 0;
    if (a) {
        if (a->op == Op::Leaf) leaves |= 1;
        prev[0] = std::move(a);
        count = 1;
    }
    if (b) {
        if (b->op == Op::Leaf) leaves |= 2;
        prev[1] = std::move(b);
        count = 2;
    }
    shape = make_shape(count, leaves);
}

// Teardown runs this only for a node in the tables of Note [Released
// operands], with its operand slots emptied (see Note [Teardown without
// memory]): for any other node it would have nothing to do.
Node::~Node() {
    if (released) forget_operands();
    if (watched) forget_watchers();
}

NodePtr Node::make(float data) { return make(data, Op::Leaf, nullptr); }

NodePtr Node::make(float data, Op op, NodePtr a, NodePtr b, float exponent) {
    void* block = allocate_node_block();
    return NodePtr(NodePtr::Adopt{},
                   new (block) Node(Token{}, data, op, std::move(a), std::move(b), exponent));
}

void Node::remember_operands() {
    Released kept;
    for (std::uint8_t i = 0; i < n_prev(); ++i) {
        kept.ref[i] = prev[i].get();
        kept.value[i] = prev[i]->data;
    }
    auto& table = released_table();
    auto& watching = watchers();
    table.emplace(this, kept);
    std::uint8_t paired = 0;
    try {
        for (; paired < n_prev(); ++paired) watching.emplace(kept.ref[paired], this);
    } catch (...) {
        released = 1;  // what is recorded so far is taken out as a whole
        forget_operands();
        throw;
    }
    for (std::uint8_t i = 0; i < n_prev(); ++i) kept.ref[i]->watched = 1;
    released = 1;
}

void Node::forget_operands() noexcept {
    auto& table = released_table();
    auto& watching = watchers();
    const auto found = table.find(this);
    if (found != table.end()) {
        for (Node* operand : found->second.ref) {
            if (operand == nullptr) continue;
            // One pair per slot: x * x has two.
            auto [first, last] = watching.equal_range(operand);
            for (auto it = first; it != last; ++it) {
                if (it->second == this) {
                    watching.erase(it);
                    break;
                }
            }
            if (!watching.contains(operand)) operand->watched = 0;
        }
        table.erase(found);
    }
    released = 0;
}

void Node::forget_watchers() noexcept {
    auto& table = released_table();
    auto& watching = watchers();
    auto [first, last] = watching.equal_range(this);
    for (auto it = first; it != last; ++it) {
        const auto entry = table.find(it->second);
        if (entry == table.end()) continue;
        for (Node*& operand : entry->second.ref) {
            if (operand == this) operand = nullptr;
        }
    }
    watching.erase(first, last);
    watched = 0;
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
    if (n_prev() == 0) return;
    if (op != Op::Leaf) remember_operands();  // changes nothing when it throws
    shape = 0;
    prev[0].reset();
    prev[1].reset();
}

std::string Node::print() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad)
         << ", op='" << get_op() << "')";
    return text.str();
}

std::int32_t live_nodes() noexcept { return node_blocks_in_use; }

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

// Spelled out rather than `sum = std::move(sum) + w[i] * x[i]`: passing the
// operands by value through the operators costs about 4% of a training step.
// Flattened: Node::make and the allocator's fast path are inlined here
// whatever the compiler's size limits, which they exceed together.
[[gnu::flatten]] NodePtr weighted_sum(const NodePtr& bias, std::span<const NodePtr> w,
                                      std::span<const NodePtr> x, bool rectify) {
    NodePtr sum = bias;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const float product_value = ops::Rule<Op::Mul>::value(w[i]->get_data(), x[i]->get_data());
        NodePtr product = Node::make(product_value, Op::Mul, w[i], x[i]);
        const float sum_value = ops::Rule<Op::Add>::value(sum->get_data(), product_value);
        sum = Node::make(sum_value, Op::Add, std::move(sum), std::move(product));
    }
    if (!rectify) return sum;
    return leaky_relu(std::move(sum));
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
