// The operation table: for every operation a node can come from, its label,
// how its value is computed and how it passes a gradient on to its operands,
// side by side. A new operation is its enum value in node.h, one Rule here,
// the function that builds it (node.cpp), its binding row, its stub, and its
// rule in python/tovelix/_rules.py, the Python copy of these rules that every
// trace checks itself against (a test there checks that each label has one).
#pragma once

#include <math.h>

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "node.h"

namespace tovelix::ops {

// The slope of the leaky rectifier below zero, in single precision
// (0.2000000030). Python code reads it back from the engine's behaviour.
inline constexpr float kLeakySlope = 0.2f;

// Added to the base of a power with a number, so that dividing by zero gives a
// large finite value instead of an infinity.
inline constexpr double kPowOffset = 1e-9;

// What a derivative rule sees when it runs: the result's gradient g and value,
// the operands a and b with their values av() and bv(), and for a power with
// a number its exponent(), which its second slot holds (see Note [The
// exponent in the second slot] in node.h). A rule only adds into operand
// gradients (negation subtracts), first operand first, so that a node used
// twice receives both contributions. There are two kinds of step, and every rule
// is written once for both:
//   - LiveStep, for a node that holds its operands: every operand its
//     operation takes is there, and a rule reads only the values it uses;
//   - KeptStep, for a node whose operands were released (see Note [Released
//     operands] in node.cpp): an operand that has been destroyed is null and
//     receives nothing, and its value is the one kept at release time.
struct LiveStep {
    static constexpr bool kMayBeGone = false;
    float g;
    float self_data;
    Node* a;
    Node* b;
    float exponent() const noexcept { return Node::number_in(b); }
    float av() const noexcept { return a->get_data(); }
    float bv() const noexcept { return b->get_data(); }
};

struct KeptStep : LiveStep {
    static constexpr bool kMayBeGone = true;
    float a_value;
    float b_value;
    float av() const noexcept { return a ? a->get_data() : a_value; }
    float bv() const noexcept { return b ? b->get_data() : b_value; }
};

// Whether operand n of a step of kind S is there to receive a gradient.
template <class S>
bool receives(const Node* n) noexcept {
    return !S::kMayBeGone || n != nullptr;
}

template <class S>
void add_grad(Node* n, float contribution) noexcept {
    if (receives<S>(n)) n->set_grad(n->get_grad() + contribution);
}

template <Op>
struct Rule;

template <>
struct Rule<Op::Leaf> {
    static constexpr std::string_view label = "";
    template <class S>
    static void backward(const S&) noexcept {}
};

template <>
struct Rule<Op::Add> {
    static constexpr std::string_view label = "+";
    static float value(float a, float b) noexcept { return a + b; }
    template <class S>
    static void backward(const S& s) noexcept {
        add_grad<S>(s.a, s.g);
        add_grad<S>(s.b, s.g);
    }
};

template <>
struct Rule<Op::Mul> {
    static constexpr std::string_view label = "*";
    static float value(float a, float b) noexcept { return a * b; }
    template <class S>
    static void backward(const S& s) noexcept {
        add_grad<S>(s.a, s.bv() * s.g);
        add_grad<S>(s.b, s.av() * s.g);
    }
};

template <>
struct Rule<Op::Neg> {
    static constexpr std::string_view label = "neg";
    static float value(float a) noexcept { return -a; }
    template <class S>
    static void backward(const S& s) noexcept {
        if (receives<S>(s.a)) s.a->set_grad(s.a->get_grad() - s.g);
    }
};

template <>
struct Rule<Op::LeakyReLU> {
    static constexpr std::string_view label = "LeakyReLU";
    static float value(float a) noexcept { return a > 0.0f ? a : a * kLeakySlope; }
    // The slope follows the result's value, so a zero input takes the leaky one.
    template <class S>
    static void backward(const S& s) noexcept {
        add_grad<S>(s.a, s.self_data > 0.0f ? s.g : kLeakySlope * s.g);
    }
};

template <>
struct Rule<Op::PowNumber> {
    static constexpr std::string_view label = "pow";
    // In double precision, from the offset base.
    static float value(float a, float e) noexcept {
        return static_cast<float>(
            ::pow(static_cast<double>(a) + kPowOffset, static_cast<double>(e)));
    }
    // grad += e * (a + offset)^(e - 1) * g, summed in double precision; e - 1 is
    // taken in single precision.
    //
    // For a square, e - 1 is 1, and a base to the power 1 is the base itself:
    // the exact result is representable, and pow is accurate to better than
    // one unit in the last place (glibc documents under 0.52), so it cannot
    // return anything else; a NaN base comes back as the same NaN. Skipping
    // the call leaves every bit of the gradient as it was and saves most of
    // the step's time (squares are what losses and penalties are made of).
    template <class S>
    static void backward(const S& s) noexcept {
        if (!receives<S>(s.a)) return;
        const float exponent = s.exponent();
        const float e_minus_1 = exponent - 1.0f;
        const double base = static_cast<double>(s.av()) + kPowOffset;
        const double power = e_minus_1 == 1.0f ? base : ::pow(base, static_cast<double>(e_minus_1));
        const double grad = static_cast<double>(s.a->get_grad()) +
                            static_cast<double>(exponent) * power * static_cast<double>(s.g);
        s.a->set_grad(static_cast<float>(grad));
    }
};

template <>
struct Rule<Op::PowNode> {
    static constexpr std::string_view label = "pow";
    // In single precision, no offset.
    static float value(float a, float b) noexcept { return ::powf(a, b); }
    template <class S>
    static void backward(const S& s) noexcept {
        const float av = s.av(), bv = s.bv();
        add_grad<S>(s.a, (bv * ::powf(av, bv - 1.0f)) * s.g);
        add_grad<S>(s.b, (::powf(av, bv) * ::logf(av)) * s.g);
    }
};

// ---- the table, indexed by Op ---------------------------------------------
// Built from the Rules above for every value of the enum: an operation
// without a Rule does not compile.

inline constexpr std::size_t kOps = static_cast<std::size_t>(Op::kCount);

template <std::size_t... I>
constexpr auto labels(std::index_sequence<I...>) {
    return std::array<std::string_view, kOps>{Rule<static_cast<Op>(I)>::label...};
}

inline constexpr auto kLabels = labels(std::make_index_sequence<kOps>{});
static_assert(kLabels.size() == kOps);

// Runs the rule of `op` for a step of kind S, inlined into the backward
// pass's loop (a table of function pointers costs a fifth more instructions
// per node). Every Op has a case: -Wswitch, an error in CI, flags a missing
// one. Products and sums, most of any graph built from Python, are tested
// for first, with branches of their own: the switch's one indirect jump,
// shared by every node, was predicted well or badly by where the code
// happened to lie, so that the same instructions ran at different speeds
// from one build to the next.
template <class S>
inline void apply_rule(Op op, const S& step) noexcept {
    if (op == Op::Mul) return Rule<Op::Mul>::backward(step);
    if (op == Op::Add) return Rule<Op::Add>::backward(step);
    switch (op) {
        case Op::Leaf:
            return Rule<Op::Leaf>::backward(step);
        case Op::Add:
            return Rule<Op::Add>::backward(step);
        case Op::Mul:
            return Rule<Op::Mul>::backward(step);
        case Op::Neg:
            return Rule<Op::Neg>::backward(step);
        case Op::LeakyReLU:
            return Rule<Op::LeakyReLU>::backward(step);
        case Op::PowNumber:
            return Rule<Op::PowNumber>::backward(step);
        case Op::PowNode:
            return Rule<Op::PowNode>::backward(step);
        case Op::kCount:
            return;
    }
}

}  // namespace tovelix::ops
