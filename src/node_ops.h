// The operation table: for every operation a node can come from, its label,
// how its value is computed and how it passes a gradient on to its operands,
// side by side. A new operation is its enum value in node.h, one Rule here,
// the function that builds it (node.cpp), its binding row and its stub.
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
// the numeric exponent of a power with a number, and the operands still alive
// (null when destroyed: they receive nothing) with their values. A rule only
// adds into operand gradients (negation subtracts), first operand first, so
// that a node used twice receives both contributions.
struct Step {
    float g;
    float self_data;
    float exponent;
    Node* a;
    float av;
    Node* b;
    float bv;
};

inline void add_grad(Node* n, float contribution) noexcept {
    if (n) n->set_grad(n->get_grad() + contribution);
}

template <Op>
struct Rule;

template <>
struct Rule<Op::Leaf> {
    static constexpr std::string_view label = "";
    static void backward(const Step&) noexcept {}
};

template <>
struct Rule<Op::Add> {
    static constexpr std::string_view label = "+";
    static float value(float a, float b) noexcept { return a + b; }
    static void backward(const Step& s) noexcept {
        add_grad(s.a, s.g);
        add_grad(s.b, s.g);
    }
};

template <>
struct Rule<Op::Mul> {
    static constexpr std::string_view label = "*";
    static float value(float a, float b) noexcept { return a * b; }
    static void backward(const Step& s) noexcept {
        add_grad(s.a, s.bv * s.g);
        add_grad(s.b, s.av * s.g);
    }
};

template <>
struct Rule<Op::Neg> {
    static constexpr std::string_view label = "neg";
    static float value(float a) noexcept { return -a; }
    static void backward(const Step& s) noexcept {
        if (s.a) s.a->set_grad(s.a->get_grad() - s.g);
    }
};

template <>
struct Rule<Op::LeakyReLU> {
    static constexpr std::string_view label = "LeakyReLU";
    static float value(float a) noexcept { return a > 0.0f ? a : a * kLeakySlope; }
    // The slope follows the result's value, so a zero input takes the leaky one.
    static void backward(const Step& s) noexcept {
        add_grad(s.a, s.self_data > 0.0f ? s.g : kLeakySlope * s.g);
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
    static void backward(const Step& s) noexcept {
        if (!s.a) return;
        const float e_minus_1 = s.exponent - 1.0f;
        const double base = static_cast<double>(s.av) + kPowOffset;
        const double power = e_minus_1 == 1.0f ? base : ::pow(base, static_cast<double>(e_minus_1));
        const double grad = static_cast<double>(s.a->get_grad()) +
                            static_cast<double>(s.exponent) * power * static_cast<double>(s.g);
        s.a->set_grad(static_cast<float>(grad));
    }
};

template <>
struct Rule<Op::PowNode> {
    static constexpr std::string_view label = "pow";
    // In single precision, no offset.
    static float value(float a, float b) noexcept { return ::powf(a, b); }
    static void backward(const Step& s) noexcept {
        add_grad(s.a, (s.bv * ::powf(s.av, s.bv - 1.0f)) * s.g);
        add_grad(s.b, (::powf(s.av, s.bv) * ::logf(s.av)) * s.g);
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

// Runs the rule of `op`, inlined into the backward pass's loop (a table of
// function pointers costs a fifth more instructions per node). Every Op has a
// case: -Wswitch, an error in CI, flags a missing one.
inline void apply_rule(Op op, const Step& step) noexcept {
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
