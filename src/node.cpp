#include "node.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <new>
#include <sstream>

#include "node_call.h"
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
// watchers table leads from every watched node to the list of the released
// slots that point at it (one per slot: x * x has two). A watched node that
// dies clears those pointers, and the step reads the value saved at release
// time instead; a released node that dies takes its slots out of their
// lists. The lists are doubly linked through the entries of the released
// table, whose places never change, so a slot leaves its list in a few
// steps however many released nodes share the operand (a search of the
// operand's list made freeing n such nodes cost n * n / 2 steps). Both tables
// are only ever touched on these rare paths, never by building or
// differentiating ordinary graphs, and erasing from them cannot fail, so
// destruction stays free of failures.
//
// Neither table is ever destroyed: nodes held by other static objects may die
// during process exit, after this file's statics.
std::unordered_map<const Node*, Node::Released>& Node::released_table() {
    static auto* table = new std::unordered_map<const Node*, Released>();
    return *table;
}

std::unordered_map<const Node*, Node::Released::Link*>& Node::watchers() {
    static auto* table = new std::unordered_map<const Node*, Released::Link*>();
    return *table;
}

// The exponent's bits become the second slot's value (see Note [The exponent
// in the second slot]).
Node::Node(Token, float data_, NodePtr a, float exponent_) noexcept
    : data(data_),
      op(Op::PowNumber),
      shape(make_shape(1, a->op == Op::Leaf ? 1 : 0)),
      prev{std::move(a),
           NodePtr(NodePtr::Adopt{}, reinterpret_cast<Node*>(static_cast<std::uintptr_t>(
                                         std::bit_cast<std::uint32_t>(exponent_))))} {}

void Node::stick() noexcept { refs = kStuck; }

// Teardown runs this only for a node in the tables of Note [Released
// operands], with its operand slots emptied (see Note [Teardown without
// memory]): for any other node it would have nothing to do.
Node::~Node() {
    if (released()) forget_operands();
    if (watched()) forget_watchers();
}

NodePtr Node::make(float data) { return make(data, Op::Leaf, nullptr); }

NodePtr Node::make_parameter(float data) {
    NodePtr node = make(data);
    node->flags = kParam;
    return node;
}

NodePtr Node::make(float data, Op op, NodePtr a, NodePtr b) {
    void* block = allocate_node_block();
    Node* const node = new (block) Node(Token{}, data, op, std::move(a), std::move(b));
    return NodePtr(NodePtr::Adopt{}, node);
}

NodePtr Node::make_power(float data, NodePtr a, float exponent) {
    void* block = allocate_node_block();
    Node* const node = new (block) Node(Token{}, data, std::move(a), exponent);
    return NodePtr(NodePtr::Adopt{}, node);
}

NodePtr Node::make_call(float data, Op op, NeuronCall* call, bool inputs_below) {
    void* block = allocate_node_block();
    Node* const node = new (block) Node(Token{}, data, op, nullptr, nullptr);
    node->flags = kCall;
    node->shape = inputs_below ? kCallInputsBelow : 0;
    node->prev[0] = NodePtr(NodePtr::Adopt{}, reinterpret_cast<Node*>(call));
    return NodePtr(NodePtr::Adopt{}, node);
}

// A slot is in its operand's list while its pointer is set.
void Node::remember_operands() {
    auto& table = released_table();
    auto& watching = watchers();
    Released& kept = table.try_emplace(this).first->second;
    std::uint8_t i = 0;
    try {
        for (; i < n_prev(); ++i) {
            Node* operand = prev[i].get();
            Released::Link*& first = watching.try_emplace(operand, nullptr).first->second;
            Released::Link& link = kept.link[i];
            link.next = first;
            if (first != nullptr) first->prev = &link;
            first = &link;
            kept.ref[i] = operand;
            kept.value[i] = operand->data;
            operand->flags |= kWatched;
        }
    } catch (...) {
        flags |= kReleased;  // what is recorded so far is taken out as a whole
        forget_operands();
        throw;
    }
    flags |= kReleased;
}

void Node::unlink(Released::Link& link) noexcept {
    Node* const operand = *link.ref;
    if (link.next != nullptr) link.next->prev = link.prev;
    if (link.prev != nullptr) {
        link.prev->next = link.next;
    } else if (link.next != nullptr) {
        watchers().find(operand)->second = link.next;
    } else {
        watchers().erase(operand);
        operand->flags &= ~kWatched;
    }
    link.prev = link.next = nullptr;
}

void Node::forget_operands() noexcept {
    auto& table = released_table();
    const auto found = table.find(this);
    if (found != table.end()) {
        for (Released::Link& link : found->second.link) {
            if (*link.ref != nullptr) unlink(link);
        }
        table.erase(found);
    }
    flags &= ~kReleased;
}

void Node::forget_watchers() noexcept {
    auto& watching = watchers();
    const auto found = watching.find(this);
    if (found != watching.end()) {
        for (Released::Link* link = found->second; link != nullptr;) {
            Released::Link* const next = link->next;
            *link->ref = nullptr;
            link->prev = link->next = nullptr;
            link = next;
        }
        watching.erase(found);
    }
    flags &= ~kWatched;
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
    if (flags & kCall) build_call();
    if (n_prev() == 0) return;
    if (op != Op::Leaf) remember_operands();  // changes nothing when it throws
    shape = 0;
    prev[0].reset();
    if (has_second_slot()) prev[1].reset();  // a power keeps its exponent
}

std::string Node::print() const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << "Node(data=" << static_cast<double>(data) << ", grad=" << static_cast<double>(grad)
         << ", op='" << get_op() << "')";
    return text.str();
}

std::int32_t live_nodes() noexcept { return blocks_in_use(); }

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
    return Node::make_power(value, std::move(a), exponent);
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
