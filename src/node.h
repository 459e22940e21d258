// The autograd core: one single-precision scalar of an expression graph.
//
// Ownership is stated once, here: every Node lives in a std::shared_ptr
// (NodePtr) created by Node::make. A node owns its operands through `prev`,
// so a result keeps its whole expression graph alive and the ownership graph
// is acyclic (operands always exist before the nodes built from them).
//
// The local gradient step of a node is not a stored callable: it is fully
// determined by the node's operation label, its operands and, for a power
// with a number, the exponent. Keeping it implicit saves a callable and its
// captures per node, and it never owns anything, so it extends no lifetime.
//
// Everything here runs on the Python thread that holds the interpreter lock;
// nothing is synchronised beyond what std::shared_ptr does by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tovelix {

class Node;
using NodePtr = std::shared_ptr<Node>;
using NodeList = std::vector<NodePtr>;

// The operation that produced a node. A leaf is made by the constructor
// (inputs, weights, biases and the constants of mixed node-number operations).
// Each has its label, value and derivative rule in node_ops.h.
enum class Op : std::uint8_t { Leaf, Add, Mul, Neg, LeakyReLU, PowNumber, PowNode, kCount };

class Node {
    struct Token {};  // keeps construction inside Node::make

public:
    // Every node comes from here, created directly into shared ownership.
    static NodePtr make(float data);
    static NodePtr make(float data, Op op, NodePtr a, NodePtr b = nullptr, float exponent = 0.0f);

    Node(Token, float data, Op op, NodePtr a, NodePtr b, float exponent) noexcept;
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    float get_data() const noexcept { return data; }
    float get_grad() const noexcept { return grad; }
    const std::string& get_op() const noexcept;
    // The operands, in the order the operation gave them; empty for a leaf and
    // after clear_prev.
    std::span<const NodePtr> get_prev() const noexcept { return {prev, n_prev}; }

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

    // "Node(data=2, grad=0, op='')"
    std::string print() const;

private:
    friend struct BackwardScratch;
    friend struct Teardown;

    // What clear_prev takes away from a node whose local step still needs its
    // operands: references that can tell whether their target is gone, and the
    // operands' values at release time, used once an operand has been
    // destroyed. Kept in a side table, looked up only for such nodes.
    struct Released {
        std::weak_ptr<Node> ref[2];
        float value[2] = {0.0f, 0.0f};
    };
    static std::unordered_map<const Node*, Released>& released_table();

    bool only_leaf_operands() const noexcept { return leaf_operands == (1u << n_prev) - 1; }
    void local_backward() const noexcept;
    void local_backward_released() const noexcept;

    float data;
    mutable float grad = 0.0f;
    float exponent;  // the numeric exponent of Op::PowNumber, unused otherwise
    Op op;
    // Packed so that a node and its control block fill one 64-byte cache line.
    std::uint8_t n_prev : 2 = 0;
    // Bit i: prev[i] is a leaf. A leaf's local step does nothing, so the
    // backward pass need not order leaves, nor even touch them until a step
    // adds into their gradient. Operation labels never change, so neither
    // does this.
    std::uint8_t leaf_operands : 2 = 0;
    std::uint8_t visited : 1 = 0;   // set only while a backward pass orders the graph
    std::uint8_t released : 1 = 0;  // clear_prev dropped operands the step still needs
    NodePtr prev[2];
};

// Takes apart the graph below a reference that is being dropped, without
// recursion and without allocating (see Note [Teardown without memory] in
// node_backward.cpp). Used by the destructor and by clear_prev.
struct Teardown {
    static void release(NodePtr& ref) noexcept;

private:
    static void release_in_place(NodePtr root) noexcept;
};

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
