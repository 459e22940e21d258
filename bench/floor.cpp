// The floor for the mlp_train benchmark: the same training arithmetic as the
// node-graph version, written by hand over flat float arrays, with no graph,
// no allocation per step and no interpreter.
//
// Network MLP(2, [16, 16, 1]) with the leaky rectifier (slope 0.2) on every
// layer. One step: forward over every sample, loss = mean hinge + alpha * sum
// of squared parameters, backward, plain gradient descent.
//
// Usage: floor DATA_FILE STEPS LR ALPHA
//   DATA_FILE holds the sample count, then one "x0 x1 y" line per sample
//   (y is -1 or +1), optionally followed by the word "weights" and the 337
//   initial parameters in the extension's parameter order (for each neuron
//   its weights, then its bias); without them the weights are drawn at
//   random as the extension draws them. Runs one untimed warm-up step, then
//   STEPS timed steps.
// Prints "cpu_ns_per_step N" (process CPU time), "wall_ns_per_step N",
// "loss_first L" (loss of the warm-up step) and "loss_last L" (loss of the
// last step).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <time.h>

namespace {

constexpr int kIn = 2, kH1 = 16, kH2 = 16, kOut = 1;
constexpr float kSlope = 0.2f;

struct Net {
    // Row-major weights: w[j * nin + i] is the weight of neuron j for input i.
    float w1[kH1 * kIn], b1[kH1], w2[kH2 * kH1], b2[kH2], w3[kOut * kH2], b3[kOut];
    float gw1[kH1 * kIn], gb1[kH1], gw2[kH2 * kH1], gb2[kH2], gw3[kOut * kH2], gb3[kOut];
};

void init_layer(float* w, float* b, int nin, int nout, std::mt19937& rng) {
    float g = std::sqrt(6.0f / static_cast<float>(nin + 1));
    std::uniform_real_distribution<float> dist(-g, g);
    for (int j = 0; j < nout; ++j) {
        for (int i = 0; i < nin; ++i) w[j * nin + i] = dist(rng);
        b[j] = 0.0f;
    }
}

// CPU time of this process: on a shared machine it leaves out the time other
// processes hold the core.
double cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

inline float leaky(float s) { return s > 0.0f ? s : s * kSlope; }

// Forward of one layer for one sample; keeps the activations for backward.
inline void layer_forward(const float* w, const float* b, const float* x, float* act, int nin,
                          int nout) {
    for (int j = 0; j < nout; ++j) {
        float s = b[j];
        for (int i = 0; i < nin; ++i) s = s + w[j * nin + i] * x[i];
        act[j] = leaky(s);
    }
}

// Backward of one layer for one sample: gact is the gradient at the layer's
// outputs; adds into the weight and bias gradients and, if gx is given, into
// the gradient at the inputs.
inline void layer_backward(const float* w, const float* x, const float* act, const float* gact,
                           float* gw, float* gb, float* gx, int nin, int nout) {
    for (int j = 0; j < nout; ++j) {
        float gs = act[j] > 0.0f ? gact[j] : kSlope * gact[j];
        gb[j] += gs;
        for (int i = nin - 1; i >= 0; --i) {
            gw[j * nin + i] += x[i] * gs;
            if (gx) gx[i] += w[j * nin + i] * gs;
        }
    }
}

template <int N>
float sum_squares(const float (&a)[N]) {
    float s = 0.0f;
    for (float v : a) s = s + v * v;
    return s;
}

template <int N>
void sgd(float (&p)[N], float (&g)[N], float lr, float alpha) {
    for (int k = 0; k < N; ++k) {
        float grad = g[k] + alpha * (p[k] + p[k]);  // the L2 term's gradient
        p[k] = p[k] - grad * lr;
        g[k] = 0.0f;
    }
}

struct Trainer {
    int n;
    std::vector<float> x, y;                       // x: n*2, y: n
    std::vector<float> a1, a2, a3;                 // activations per sample
    std::vector<float> g1, g2;                     // scratch gradients per sample
    Net net{};

    float step(float lr, float alpha) {
        const float inv_n = 1.0f / static_cast<float>(n);
        // Forward over every sample, then the loss.
        float data_loss = 0.0f;
        for (int s = 0; s < n; ++s) {
            layer_forward(net.w1, net.b1, &x[s * kIn], &a1[s * kH1], kIn, kH1);
            layer_forward(net.w2, net.b2, &a1[s * kH1], &a2[s * kH2], kH1, kH2);
            layer_forward(net.w3, net.b3, &a2[s * kH2], &a3[s * kOut], kH2, kOut);
            float z = -(a3[s] * y[s]) + 1.0f;
            float h = leaky(z) * 1.25f + z * -0.25f;  // max(0, z)
            data_loss = data_loss + h;
        }
        float reg = sum_squares(net.w1) + sum_squares(net.b1) + sum_squares(net.w2) +
                    sum_squares(net.b2) + sum_squares(net.w3) + sum_squares(net.b3);
        float loss = data_loss * inv_n + alpha * reg;

        // Backward: the hinge and the network, sample by sample.
        for (int s = 0; s < n; ++s) {
            float z = -(a3[s] * y[s]) + 1.0f;
            float gh = inv_n;
            float gz = (z > 0.0f ? 1.25f * gh : kSlope * (1.25f * gh)) + -0.25f * gh;
            float gout = -gz * y[s];
            float* g2s = &g2[0];
            float* g1s = &g1[0];
            for (int k = 0; k < kH2; ++k) g2s[k] = 0.0f;
            for (int k = 0; k < kH1; ++k) g1s[k] = 0.0f;
            layer_backward(net.w3, &a2[s * kH2], &a3[s * kOut], &gout, net.gw3, net.gb3, g2s, kH2,
                           kOut);
            layer_backward(net.w2, &a1[s * kH1], &a2[s * kH2], g2s, net.gw2, net.gb2, g1s, kH1,
                           kH2);
            layer_backward(net.w1, &x[s * kIn], &a1[s * kH1], g1s, net.gw1, net.gb1, nullptr, kIn,
                           kH1);
        }
        sgd(net.w1, net.gw1, lr, alpha);
        sgd(net.b1, net.gb1, lr, alpha);
        sgd(net.w2, net.gw2, lr, alpha);
        sgd(net.b2, net.gb2, lr, alpha);
        sgd(net.w3, net.gw3, lr, alpha);
        sgd(net.b3, net.gb3, lr, alpha);
        return loss;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATA_FILE STEPS LR ALPHA\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "r");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    Trainer t;
    if (std::fscanf(f, "%d", &t.n) != 1 || t.n <= 0) {
        std::fprintf(stderr, "bad data file\n");
        return 1;
    }
    t.x.resize(t.n * kIn);
    t.y.resize(t.n);
    for (int s = 0; s < t.n; ++s) {
        if (std::fscanf(f, "%f %f %f", &t.x[s * kIn], &t.x[s * kIn + 1], &t.y[s]) != 3) {
            std::fprintf(stderr, "bad data file\n");
            return 1;
        }
    }
    bool given_weights = false;
    char word[16] = {0};
    if (std::fscanf(f, "%15s", word) == 1 && std::string(word) == "weights") {
        auto read_layer = [&](float* w, float* b, int nin, int nout) {
            for (int j = 0; j < nout; ++j) {
                for (int i = 0; i < nin; ++i)
                    if (std::fscanf(f, "%f", &w[j * nin + i]) != 1) return false;
                if (std::fscanf(f, "%f", &b[j]) != 1) return false;
            }
            return true;
        };
        if (!read_layer(t.net.w1, t.net.b1, kIn, kH1) || !read_layer(t.net.w2, t.net.b2, kH1, kH2) ||
            !read_layer(t.net.w3, t.net.b3, kH2, kOut)) {
            std::fprintf(stderr, "bad weights in data file\n");
            return 1;
        }
        given_weights = true;
    }
    std::fclose(f);
    t.a1.resize(t.n * kH1);
    t.a2.resize(t.n * kH2);
    t.a3.resize(t.n * kOut);
    t.g1.resize(kH1);
    t.g2.resize(kH2);

    const long steps = std::atol(argv[2]);
    const float lr = std::strtof(argv[3], nullptr);
    const float alpha = std::strtof(argv[4], nullptr);

    if (!given_weights) {
        std::mt19937 rng(std::random_device{}());
        init_layer(t.net.w1, t.net.b1, kIn, kH1, rng);
        init_layer(t.net.w2, t.net.b2, kH1, kH2, rng);
        init_layer(t.net.w3, t.net.b3, kH2, kOut, rng);
    }

    float first = t.step(lr, alpha);
    float last = first;
    double cpu0 = cpu_ns();
    auto t0 = std::chrono::steady_clock::now();
    for (long k = 0; k < steps; ++k) last = t.step(lr, alpha);
    auto t1 = std::chrono::steady_clock::now();
    double cpu = cpu_ns() - cpu0;
    double wall = std::chrono::duration<double, std::nano>(t1 - t0).count();
    double per = steps > 0 ? 1.0 / static_cast<double>(steps) : 0.0;
    std::printf("cpu_ns_per_step %.1f\nwall_ns_per_step %.1f\nloss_first %.9g\nloss_last %.9g\n",
                cpu * per, wall * per, first, last);
    return 0;
}
