#include "node.h"

#include <math.h>

#include <locale>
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

// Tearing down a graph releases operand after operand. Done recursively, a
// chain of a million nodes would need a million nested destructor calls; so a
// reference that is about to drop the last share of a node is parked here and
// released by the outermost teardown, one node at a time.
std::vector<NodePtr>& dying_nodes() {
    static auto* parked = new std::vector<NodePtr>();
    return *parked;
}
bool draining = false;

void drop(NodePtr& ref) noexcept {
    if (ref.use_count() == 1) {
        try {
            dying_nodes().push_back(std::move(ref));
            return;
        } catch (...) {
            // No room to park it: release it right here, recursively.
        }
    }
    ref.reset();
}

void drain_dying_nodes() noexcept {
    if (draining) return;  // an outer teardown is already working on the list
    draining = true;
    auto& parked = dying_nodes();
    while (!parked.empty()) {
        NodePtr last = std::move(parked.back());
        parked.pop_back();
        last.reset();  // may park this node's own operands
    }
    draining = false;
}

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
    if (a) prev[n_prev++] = std::move(a);
    if (b) prev[n_prev++] = std::move(b);
    ++n_nodes;
}

Node::~Node() {
    --n_nodes;
    if (released) released_operands().erase(this);
    for (std::uint8_t i = 0; i < n_prev; ++i) drop(prev[i]);
    drain_dying_nodes();
}

NodePtr Node::make(float data) {
    return std::make_shared<Node>(Token{}, data, Op::Leaf, nullptr, nullptr, 0.0f);
}

NodePtr Node::make(float data, Op op, NodePtr a, NodePtr b, float exponent) {
    return std::make_shared<Node>(Token{}, data, op, std::move(a), std::move(b), exponent);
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
        released = true;
    }
    for (std::uint8_t i = 0; i < n_prev; ++i) drop(prev[i]);
    n_prev = 0;
    drain_dying_nodes();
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
    struct Frame {
        Node* node;
        std::uint8_t next_operand;
    };
    std::vector<Frame> stack;
    std::vector<Node*> order;

    // Depth-first post-order with an explicit stack: a node is entered at its
    // first occurrence, its operands are visited in `prev` order, and it is
    // appended once all of them are. Raw pointers suffice: the caller holds
    // the start node, which owns everything below it, and nothing can change
    // an operand list while the pass runs.
    void order_from(Node* start) {
        start->visited = true;
        stack.push_back({start, 0});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next_operand < top.node->n_prev) {
                Node* operand = top.node->prev[top.next_operand++].get();
                if (!operand->visited) {
                    operand->visited = true;
                    stack.push_back({operand, 0});
                }
            } else {
                order.push_back(top.node);
                stack.pop_back();
            }
        }
    }

    void forget_marks() noexcept {
        for (Frame& f : stack) f.node->visited = false;
        for (Node* n : order) n->visited = false;
        stack.clear();
        order.clear();
    }

    void release_if_large() noexcept {
        constexpr std::size_t kKeep = std::size_t{1} << 16;
        if (order.capacity() > kKeep) std::vector<Node*>().swap(order);
        if (stack.capacity() > kKeep) std::vector<Frame>().swap(stack);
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
    for (auto it = graph.order.rbegin(); it != graph.order.rend(); ++it) {
        Node* n = *it;
        n->visited = false;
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
