// The autograd core: one single-precision scalar of an expression graph.
//
// Note [Node ownership]
// Ownership is stated once, here: every Node is created by Node::make and held
// by NodePtr references, which count in the node itself. A node owns its
// operands through `prev`, so a result keeps its whole expression graph alive,
// and the ownership graph is acyclic (operands always exist before the nodes
// built from them). When the last reference goes, the node and every operand
// only it held are taken apart by Teardown, without recursion.
//
// The count is a plain integer, not an atomic one: every entry point runs on
// a Python thread that holds the interpreter lock (the module is built for
// the interpreter with the lock), so no two threads ever touch a count at
// once. A locked increment would cost as much as the rest of an operation.
//
// The count is 32 bits wide, and it saturates: a count that reaches kStuck
// (2^31) is stuck for good. Read as a signed number a stuck count is
// negative, so dropping a reference, which compares the count with 1 as a
// signed number as it did anyway, leaves it as it is; adding one keeps it
// stuck (it goes up, and from the largest value it wraps to 0 and is set
// back to kStuck); and the node is never freed. Below kStuck the count is
// exact. So it can never wrap round to a small number while references
// remain, which would free a node still in use. Each reference is a
// pointer, eight bytes of memory somewhere (an operand slot, a list entry, a
// binding's holder), so a count gets stuck only with 2^31 references, 16 GiB
// of them, alive at once; the price in that case is the node and the graph
// below it left in memory for good (a leak, never a crash). Adding a
// reference costs a test of the addition's result for 0, and dropping one
// nothing more than before. Node and count are one 32-byte block (see Note
// [The exponent in the second slot]).
//
// The local gradient step of a node is not a stored callable: it is fully
// determined by the node's operation label, its operands and, for a power
// with a number, the exponent. Keeping it implicit saves a callable and its
// captures per node, and it never owns anything, so it extends no lifetime.
//
// Note [The exponent in the second slot]
// A power with a number has one operand, and its second operand slot holds
// the number instead: its bits, as the slot's address value, which points at
// nothing and is never followed nor counted. That keeps a node at 32 bytes
// (values, count, labels and two slots), a fifth less memory per node than a
// field of its own for a number only one operation uses. The slot holds a
// counted reference for every other operation, null where there is none; so
// whatever reads the second slot as a node asks has_second_slot() first
// (teardown, clear_prev) or reads it only where the shape byte says there is
// a second operand (the backward pass, get_prev); reading it for a prefetch
// is harmless, a prefetch never faults. The number stays through clear_prev,
// since the node's local step still needs it, and the slot is emptied, never
// dropped, when the node is freed.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovelix {

class Node;
class NeuronCall;  // node_call.h
class SharedNodes;

// A counted reference to a node (see Note [Node ownership]). Copying adds a
// reference, destroying or resetting drops one; dropping the last one destroys
// the node and the graph below it that nothing else holds. Never throws.
class NodePtr {
public:
    constexpr NodePtr() noexcept = default;
    constexpr NodePtr(std::nullptr_t) noexcept {}
    // Another reference to a node that something already holds (the binding
    // library makes its references from plain pointers this way).
    explicit NodePtr(Node* node) noexcept;
    NodePtr(const NodePtr& other) noexcept : NodePtr(other.node) {}
    NodePtr(NodePtr&& other) noexcept : node(std::exchange(other.node, nullptr)) {}
    NodePtr& operator=(const NodePtr& other) noexcept {
        NodePtr(other).swap(*this);
        return *this;
    }
    NodePtr& operator=(NodePtr&& other) noexcept {
        NodePtr(std::move(other)).swap(*this);
        return *this;
    }
    ~NodePtr() { reset(); }

    Node* get() const noexcept { return node; }
    Node* operator->() const noexcept { return node; }
    Node& operator*() const noexcept { return *node; }
    explicit operator bool() const noexcept { return node != nullptr; }
    void swap(NodePtr& other) noexcept { std::swap(node, other.node); }
    inline void reset() noexcept;
    // The number of references to the node (0 for an empty reference); a
    // stuck count (see Note [Node ownership]) is at least 2^31.
    inline std::uint32_t use_count() const noexcept;

private:
    friend class Node;
    friend class NeuronCall;
    friend class SharedNodes;
    friend struct Teardown;
    struct Adopt {};
    NodePtr(Adopt, Node* owned) noexcept : node(owned) {}
    // Gives up the reference without dropping it: the caller now owns it.
    Node* detach() noexcept { return std::exchange(node, nullptr); }

    Node* node = nullptr;
};

using NodeList = std::vector<NodePtr>;

// The operation that produced a node. A leaf is made by the constructor
// (inputs, weights, biases and the constants of mixed node-number operations).
// Each has its label, value and derivative rule in node_ops.h.
enum class Op : std::uint8_t { Leaf, Add, Mul, Neg, LeakyReLU, PowNumber, PowNode, kCount };

class Node {
    struct Token {};  // keeps construction inside Node::make

public:
    // Every node comes from here, with one reference: the one returned.
    // Throws std::bad_alloc, having changed nothing, when memory is short.
    static NodePtr make(float data);
    // A neuron's weight or bias (see is_parameter).
    static NodePtr make_parameter(float data);
    static NodePtr make(float data, Op op, NodePtr a, NodePtr b = nullptr);
    // A power with a number (Op::PowNumber).
    static NodePtr make_power(float data, NodePtr a, float exponent);
    // A neuron's call as one node, labelled `op`, with its record (see Note
    // [A neuron's call as one node] in node_call.h); `inputs_below`: some
    // input is not a leaf.
    static NodePtr make_call(float data, Op op, NeuronCall* call, bool inputs_below);

    Node(Token, float data, Op op, NodePtr a, NodePtr b) noexcept;
    Node(Token, float data, NodePtr a, float exponent) noexcept;
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    float get_data() const noexcept { return data; }
    float get_grad() const noexcept { return grad; }
    const std::string& get_op() const noexcept;
    // The operands, in the order the operation gave them; empty for a leaf and
    // after clear_prev. A neuron's call is built as its chain first.
    std::span<const NodePtr> get_prev() {
        if (flags & kCall) build_call();
        return {prev, n_prev()};
    }

    void set_data(float value) noexcept { data = value; }
    // The gradient is the one field that read-only holders may change.
    void set_grad(float value) const noexcept { grad = value; }

    // Releases the operands. The node keeps its value, gradient, label and local
    // step; a later backward pass still reaches the operands that are alive.
    void clear_prev();

    // Orders the graph below this node depth-first (operands before results,
    // first operand's subgraph first), sets this node's gradient to 1 and runs
    // every local step from the last node of that order back to the first.
    void backward();

    // Whether the node was made as a neuron's weight or bias.
    bool is_parameter() const noexcept { return flags & kParam; }

    // "Node(data=2, grad=0, op='')"
    std::string print() const;

    // The number in the second slot of a power with a number, from the
    // slot's value as a pointer (see Note [The exponent in the second slot]).
    static float number_in(const Node* slot) noexcept {
        return std::bit_cast<float>(
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(slot)));
    }

private:
    friend class NodePtr;
    friend class NeuronCall;
    friend struct BackwardScratch;
    friend struct CallInputs;
    friend struct Teardown;

    // What clear_prev takes away from a node whose local step still needs its
    // operands: the operands, as long as they live, and their values at
    // release time, used once an operand has been destroyed. Kept in a side
    // table, looked up only for such nodes; see Note [Released operands] in
    // node.cpp.
    struct Released {
        // An operand slot's place in the list of the released slots that
        // point at the same operand; `ref` is the slot's own pointer.
        struct Link {
            Node** ref;
            Link* prev = nullptr;
            Link* next = nullptr;
        };
        Node* ref[2] = {nullptr, nullptr};
        float value[2] = {0.0f, 0.0f};
        Link link[2] = {{&ref[0]}, {&ref[1]}};

        Released() = default;
        Released(const Released&) = delete;  // the links point into the entry
        Released& operator=(const Released&) = delete;
    };
    static std::unordered_map<const Node*, Released>& released_table();
    // watched node -> the first released slot that points at it
    static std::unordered_map<const Node*, Released::Link*>& watchers();
    void remember_operands();
    void forget_operands() noexcept;
    void forget_watchers() noexcept;
    static void unlink(Released::Link& link) noexcept;

    // A count from here on is stuck (see Note [Node ownership]).
    static constexpr std::uint32_t kStuck = std::uint32_t{1} << 31;
    // Wrapping to 0 is the one overflow; a call the compiler cannot turn
    // into a conditional move keeps it to an addition and a branch.
    void add_ref() noexcept {
        if (++refs == 0) [[unlikely]]
            stick();
    }
    [[gnu::cold, gnu::noinline]] void stick() noexcept;
    // The count as a signed number: more than 1 when a reference can be
    // dropped with the node living on, negative when it is stuck.
    std::int32_t signed_refs() const noexcept { return static_cast<std::int32_t>(refs); }

    static constexpr std::uint8_t kReleased = 1, kWatched = 2, kCall = 4, kParam = 8;
    bool released() const noexcept { return flags & kReleased; }
    bool watched() const noexcept { return flags & kWatched; }

    // Whether the second slot holds an operand (or nothing) rather than a
    // number (see Note [The exponent in the second slot]).
    bool has_second_slot() const noexcept { return op != Op::PowNumber; }

    static constexpr std::uint8_t make_shape(unsigned count, unsigned leaves) noexcept {
        return static_cast<std::uint8_t>(count | leaves << 2);
    }
    // The shape of a neuron's call with an input that is not a leaf: no
    // operand slots, but a subgraph below to order.
    static constexpr std::uint8_t kCallInputsBelow = 16;
    // Bit i: operand i is there and is not a leaf, so it has a place in a
    // backward pass's order; from the shape byte. None means only leaves
    // below: the backward pass asks this of every node it reaches. A call
    // with inputs below has kCallInputs alone, which its own walk reads.
    static constexpr std::uint8_t kCallInputs = 4;
    static constexpr auto kWithOrder = [] {
        std::array<std::uint8_t, 32> table{};
        for (unsigned shape = 0; shape < 16; ++shape) {
            table[shape] = static_cast<std::uint8_t>(((1u << (shape & 3)) - 1) & ~(shape >> 2) & 3);
        }
        table[kCallInputsBelow] = kCallInputs;
        return table;
    }();
    static unsigned operands_with_order(std::uint8_t shape) noexcept { return kWithOrder[shape]; }

    // Node::make, inline where chains are made node by node (node_call.cpp):
    // there a call per node, its operands passed by value, is about a third
    // of the build.
    static NodePtr make_inline(float data, Op op, NodePtr a, NodePtr b);
    NeuronCall* call() const noexcept { return reinterpret_cast<NeuronCall*>(prev[0].get()); }
    // Builds a neuron's call as its chain, in place (node_call.cpp).
    void build_call();
    // A call that a backward pass has run through is built before the next
    // reaches below it (see Note [A neuron's call as one node]).
    inline void build_if_passed();
    unsigned n_prev() const noexcept { return shape & 3u; }
    void local_backward() const noexcept;
    static void walk_order(Node* const* order, std::size_t n) noexcept;
    // The step of a node that clear_prev has not released.
    void local_backward_live() const noexcept;
    // The step of a released node or a neuron's call.
    void local_backward_flagged() const noexcept;

    float data;
    mutable float grad = 0.0f;
    Op op;
    // kReleased: clear_prev dropped operands the step still needs; kWatched:
    // some released node's step still refers to this one; kCall: a neuron's
    // call, whose first slot holds its record (node_call.h); kParam: a
    // neuron's weight or bias.
    std::uint8_t flags = 0;
    // The operand count (bits 0-1) and which operands are leaves (bit 2 + i:
    // prev[i] is a leaf), in one byte that the backward pass reads and
    // compares as a whole. A leaf's local step does nothing, so the backward
    // pass need not order leaves, nor even touch them until a step adds into
    // their gradient. Operation labels never change, so neither do the leaf
    // bits.
    std::uint8_t shape = 0;
    // Set only while a backward pass orders the graph. A byte of its own, so
    // that setting or clearing it is a single store.
    std::uint8_t visited = 0;
    std::uint32_t refs = 1;  // the references to this node, or stuck
    // The operands; for Op::PowNumber, the first and then the exponent (see
    // Note [The exponent in the second slot]).
    NodePtr prev[2];
};

// Takes apart a node whose last reference is gone, and the graph below it
// that nothing else holds, without recursion and without allocating (see
// Note [Teardown without memory] in node_teardown.cpp).
struct Teardown {
    static void destroy(Node* dying) noexcept;

private:
    template <bool kPrefetch>
    static void take_apart(Node* dying) noexcept;
    static Node* drop_one(NodePtr& slot) noexcept;
    static void enter_tree(Node* node) noexcept;
    static void destroy_in_place(Node* root) noexcept;
    static void dispose(Node* node) noexcept;
    [[gnu::cold, gnu::noinline]] static void dispose_flagged(Node* node) noexcept;
};

inline NodePtr::NodePtr(Node* n) noexcept : node(n) {
    if (node) node->add_ref();
}

inline std::uint32_t NodePtr::use_count() const noexcept { return node ? node->refs : 0; }

// The operands are given in order: a second one only with a first.
inline Node::Node(Token, float data_, Op op_, NodePtr a, NodePtr b) noexcept
    : data(data_),
      op(op_),
      shape(make_shape((a ? 1 : 0) + (b ? 1 : 0),
                       (a && a->op == Op::Leaf ? 1 : 0) | (b && b->op == Op::Leaf ? 2 : 0))),
      prev{std::move(a), std::move(b)} {}

inline void NodePtr::reset() noexcept {
    if (Node* n = detach()) {
        if (n->signed_refs() > 1) {
            --n->refs;
        } else if (n->refs == 1) {
            Teardown::destroy(n);
        }
    }
}

// The primitive operations and their local derivative rules.
// Operands are taken by value so that a temporary moves into the result's
// operand list instead of being copied.
NodePtr operator+(NodePtr a, NodePtr b);
NodePtr operator*(NodePtr a, NodePtr b);
NodePtr operator-(NodePtr a);
NodePtr leaky_relu(NodePtr a);
NodePtr pow(NodePtr a, float exponent);
NodePtr pow(NodePtr a, NodePtr exponent);

// Composite operations: built from the primitives, their intermediate nodes are
// ordinary graph nodes. A number always becomes the second operand.
NodePtr operator+(const NodePtr& a, float f);
NodePtr operator*(const NodePtr& a, float f);
NodePtr operator+(float f, const NodePtr& n);
NodePtr operator*(float f, const NodePtr& n);
NodePtr radd(const NodePtr& self, const NodePtr& other);  // other + self
NodePtr rmul(const NodePtr& self, const NodePtr& other);  // other * self
NodePtr sub(const NodePtr& self, const NodePtr& other);   // self + (-other)
NodePtr rsub(const NodePtr& self, const NodePtr& other);  // other + (-self)
NodePtr div(const NodePtr& self, const NodePtr& other);   // self * other^-1
NodePtr rdiv(const NodePtr& self, const NodePtr& other);  // other * self^-1

// The number of nodes alive in this process.
std::int32_t live_nodes() noexcept;

}  // namespace tovelix
