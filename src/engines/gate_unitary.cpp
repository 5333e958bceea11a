/*
 * Builds the matrices of named gates on up to three qubits, multiplies them into an accumulated
 * unitary, and compares two unitaries up to a global phase. gate_matrix finds a name in the
 * kFormulas table, checks the angle count and calls that entry's function, which fills the Unitary
 * through the helpers one, controlled, controlled_swap, u3, two_rotation and diagonal. apply
 * left-multiplies an accumulator by such a matrix placed on chosen wires, where a gate's first
 * qubit is the lowest bit of its local index. equal_up_to_phase takes the phase from a's largest
 * entry and tests every entry against it.
 */
#include "gate_unitary.hpp"

#include <cmath>
#include <initializer_list>
#include <numbers>

namespace engines::unitary {
namespace {

constexpr cplx kI{0.0, 1.0};
constexpr double kPi = std::numbers::pi;

// e^{ia} built from cos and sin; for example, expi(kPi) gives (-1, 0) up to rounding.
cplx expi(double a) { return {std::cos(a), std::sin(a)}; }

void one(Unitary &u, cplx a, cplx b, cplx c, cplx d) {
    // Starting from a value-initialised Unitary zeroes all 64 entries, so nothing from an earlier,
    // larger matrix in `u` survives past the 2x2 block.
    u = Unitary{};
    u.nqubits = 1;
    u.at(0, 0) = a, u.at(0, 1) = b, u.at(1, 0) = c, u.at(1, 1) = d;
}

// The gate of `u` (one qubit) on the last qubit, controlled by all the others
// (none when `ncontrols` is 0).
Unitary controlled(const Unitary &u, int ncontrols) {
    // Every entry outside the block where all control bits are set stays as in the identity. With
    // ncontrols 1, all is 1 and the target is bit 2, so u lands at (1,1), (1,3), (3,1) and (3,3);
    // for cx that sends index 1 to 3.
    Unitary out = identity(ncontrols + 1);
    const int all = (1 << ncontrols) - 1;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            out.at(all | (r << ncontrols), all | (c << ncontrols)) = u.at(r, c);
    return out;
}

Unitary controlled_one(int ncontrols, cplx a, cplx b, cplx c, cplx d) {
    Unitary u;
    one(u, a, b, c, d);
    return controlled(u, ncontrols);
}

// Exchanges the last two qubits where every qubit before them is set;
// `ncontrols` of them.  `phase` multiplies the exchanged entries (iswap's i).
Unitary controlled_swap(int ncontrols, cplx phase) {
    // With ncontrols 0, all is 0, a is 1 and b is 2, so |01> and |10> are exchanged. For cswap
    // (ncontrols 1), a is 3 and b is 5, both with the control bit set.
    Unitary out = identity(ncontrols + 2);
    const int all = (1 << ncontrols) - 1;
    const int a = all | (1 << ncontrols), b = all | (2 << ncontrols);
    // The two diagonal ones are cleared before the off-diagonal pair takes `phase`, which is 1 for
    // swap and i for iswap.
    out.at(a, a) = out.at(b, b) = 0.0;
    out.at(a, b) = out.at(b, a) = phase;
    return out;
}

// The general one-qubit rotation u(theta, phi, lamda).
void u3(Unitary &u, double theta, double phi, double lamda) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    one(u, c, -expi(lamda) * s, expi(phi) * s, expi(phi + lamda) * c);
}

// exp(-i theta/2 P(x)P) for P = X or Y: cos(theta/2) on the diagonal, i
// sin(theta/2) times `corner_sign` at the corners of the anti-diagonal and
// times `inner_sign` inside it (rxx: -1, -1; ryy: 1, -1).
void two_rotation(Unitary &u, double theta, double corner_sign, double inner_sign) {
    // identity(2) sets nqubits to 2 and zeroes the other entries before the diagonal and the
    // anti-diagonal are written.
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    u = identity(2);
    for (int k = 0; k < 4; ++k)
        u.at(k, k) = c;
    // Indices 0 and 3 are |00> and |11>, the corners of the anti-diagonal.
    u.at(0, 3) = u.at(3, 0) = corner_sign * kI * s;
    u.at(1, 2) = u.at(2, 1) = inner_sign * kI * s;
}

// The listed values go on the diagonal in order. A list shorter than 2^nqubits leaves the
// remaining diagonal entries at zero.
void diagonal(Unitary &u, int nqubits, std::initializer_list<cplx> d) {
    u = Unitary{};
    u.nqubits = nqubits;
    int k = 0;
    for (cplx x : d) {
        u.at(k, k) = x;
        ++k;
    }
}

// One table row: the gate name, how many angles it takes, and the function that fills the matrix
// from those angles.
struct Formula {
    std::string_view name;
    std::size_t nparams;
    void (*make)(const double *p, Unitary &u);
};

// 1/sqrt(2), the entry size of h.
const double kHalf = std::sqrt(0.5);

// The table is searched in order and the first equal name wins. cx/cnot, u/u3 and cp/cu1 are
// aliases with identical formulas. The entries that take no angles never read `p`.
const Formula kFormulas[] = {
    {"id", 0, [](const double *, Unitary &u) { u = identity(1); }},
    {"x", 0, [](const double *, Unitary &u) { one(u, 0, 1, 1, 0); }},
    {"y", 0, [](const double *, Unitary &u) { one(u, 0, -kI, kI, 0); }},
    {"z", 0, [](const double *, Unitary &u) { one(u, 1, 0, 0, -1); }},
    {"s", 0, [](const double *, Unitary &u) { one(u, 1, 0, 0, kI); }},
    {"sdg", 0, [](const double *, Unitary &u) { one(u, 1, 0, 0, -kI); }},
    {"t", 0, [](const double *, Unitary &u) { one(u, 1, 0, 0, expi(kPi / 4)); }},
    {"tdg", 0, [](const double *, Unitary &u) { one(u, 1, 0, 0, expi(-kPi / 4)); }},
    {"h", 0, [](const double *, Unitary &u) { one(u, kHalf, kHalf, kHalf, -kHalf); }},
    {"sx", 0, [](const double *, Unitary &u) { one(u, {0.5, 0.5}, {0.5, -0.5}, {0.5, -0.5}, {0.5, 0.5}); }},
    {"sxdg", 0, [](const double *, Unitary &u) { one(u, {0.5, -0.5}, {0.5, 0.5}, {0.5, 0.5}, {0.5, -0.5}); }},
    {"cx", 0, [](const double *, Unitary &u) { u = controlled_one(1, 0, 1, 1, 0); }},
    {"cnot", 0, [](const double *, Unitary &u) { u = controlled_one(1, 0, 1, 1, 0); }},
    {"cy", 0, [](const double *, Unitary &u) { u = controlled_one(1, 0, -kI, kI, 0); }},
    {"cz", 0, [](const double *, Unitary &u) { u = controlled_one(1, 1, 0, 0, -1); }},
    {"swap", 0, [](const double *, Unitary &u) { u = controlled_swap(0, 1); }},
    {"iswap", 0, [](const double *, Unitary &u) { u = controlled_swap(0, kI); }},
    {"ccz", 0, [](const double *, Unitary &u) { u = controlled_one(2, 1, 0, 0, -1); }},
    {"ccx", 0, [](const double *, Unitary &u) { u = controlled_one(2, 0, 1, 1, 0); }},
    {"cswap", 0, [](const double *, Unitary &u) { u = controlled_swap(1, 1); }},
    {"rx", 1,
     [](const double *p, Unitary &u) {
         const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
         // rx(theta) = cos(theta/2) I - i sin(theta/2) X.
         one(u, c, -kI * s, -kI * s, c);
     }},
    {"ry", 1,
     [](const double *p, Unitary &u) {
         const double c = std::cos(p[0] / 2), s = std::sin(p[0] / 2);
         one(u, c, -s, s, c);
     }},
    {"rz", 1, [](const double *p, Unitary &u) { one(u, expi(-p[0] / 2), 0, 0, expi(p[0] / 2)); }},
    {"p", 1, [](const double *p, Unitary &u) { one(u, 1, 0, 0, expi(p[0])); }},
    {"u", 3, [](const double *p, Unitary &u) { u3(u, p[0], p[1], p[2]); }},
    {"u3", 3, [](const double *p, Unitary &u) { u3(u, p[0], p[1], p[2]); }},
    {"r", 2, [](const double *p, Unitary &u) { u3(u, p[0], p[1] - kPi / 2, kPi / 2 - p[1]); }},
    {"u1", 1, [](const double *p, Unitary &u) { u3(u, 0, 0, p[0]); }},
    {"u2", 2, [](const double *p, Unitary &u) { u3(u, kPi / 2, p[0], p[1]); }},
    {"rxx", 1, [](const double *p, Unitary &u) { two_rotation(u, p[0], -1, -1); }},
    {"ryy", 1, [](const double *p, Unitary &u) { two_rotation(u, p[0], 1, -1); }},
    {"rzz", 1,
     [](const double *p, Unitary &u) {
         // rzz gives e^{-i theta/2} where both bits agree (indices 0 and 3) and e^{i theta/2}
         // where they differ (1 and 2).
         const cplx a = expi(-p[0] / 2), b = expi(p[0] / 2);
         diagonal(u, 2, {a, b, b, a});
     }},
    {"cp", 1, [](const double *p, Unitary &u) { diagonal(u, 2, {1, 1, 1, expi(p[0])}); }},
    {"cu1", 1, [](const double *p, Unitary &u) { diagonal(u, 2, {1, 1, 1, expi(p[0])}); }},
};

}  // namespace

Unitary identity(int nqubits) {
    Unitary u;
    u.nqubits = nqubits;
    for (int k = 0; k < u.dim(); ++k)
        u.at(k, k) = 1.0;
    return u;
}

// A name that is found but has the wrong angle count returns false at once, without a later entry
// being tried. In both false cases `out` is left untouched.
bool gate_matrix(std::string_view name, const double *params, std::size_t nparams, Unitary &out) {
    for (const Formula &f : kFormulas)
        if (f.name == name) {
            if (f.nparams != nparams)
                return false;
            f.make(params, out);
            return true;
        }
    return false;
}

void apply(Unitary &acc, const Unitary &g, const int *wires) {
    const int n = acc.dim(), k = g.dim();
    // mask marks the bits of acc's index that g acts on. For example, wires {2, 0} give 0b101.
    int mask = 0;
    for (int w = 0; w < g.nqubits; ++w)
        mask |= 1 << wires[w];
    // the index of g's matrix that the gate's qubits take in the index i of acc
    auto local = [&](int i) {
        // Bit w of the local index is the bit at wires[w] of i. With wires {2, 0} and i = 0b101, l
        // is 0b11.
        int l = 0;
        for (int w = 0; w < g.nqubits; ++w)
            l |= ((i >> wires[w]) & 1) << w;
        return l;
    };
    // the index of acc with the gate's qubits set to the local index l and the others as in i
    auto spread = [&](int i, int l) {
        // The gate's bits are cleared and then set from l. With wires {2, 0}, i = 0b110 and l = 1,
        // the result is 0b110.
        int out = i & ~mask;
        for (int w = 0; w < g.nqubits; ++w)
            out |= ((l >> w) & 1) << wires[w];
        return out;
    };
    // The result goes into a copy, because every new entry of column c reads k old entries of that
    // column.
    Unitary next = acc;
    for (int r = 0; r < n; ++r) {
        const int lr = local(r);
        for (int c = 0; c < n; ++c) {
            cplx sum = 0.0;
            // new[r][c] = sum over l of g[local(r)][l] * acc[spread(r,l)][c], which is g tensored
            // with the identity on the other qubits, multiplied by acc.
            for (int l = 0; l < k; ++l)
                sum += g.at(lr, l) * acc.at(spread(r, l), c);
            next.at(r, c) = sum;
        }
    }
    acc = next;
}

bool equal_up_to_phase(const Unitary &a, const Unitary &b, double tolerance) {
    if (a.nqubits != b.nqubits)
        return false;
    const int n = a.dim() * a.dim();
    std::size_t big = 0;
    // big is the first entry of greatest magnitude in a. Taking a large entry keeps the phase
    // estimate away from near-zero values.
    for (int k = 1; k < n; ++k)
        if (std::abs(a.m[static_cast<std::size_t>(k)]) > std::abs(a.m[big]))
            big = static_cast<std::size_t>(k);
    // written so that a NaN anywhere answers no
    if (!(std::abs(b.m[big]) > tolerance && std::abs(a.m[big]) > tolerance))
        return false;
    const cplx ratio = b.m[big] / a.m[big];
    // Only the unit-modulus part of the ratio is kept, so b must match a in size as well. For
    // example, a[big] = 2 and b[big] = 2i give the phase i.
    const cplx phase = ratio / std::abs(ratio);
    // The test is written as !(x <= tolerance), so an entry that is NaN also fails.
    for (int k = 0; k < n; ++k)
        if (!(std::abs(a.m[static_cast<std::size_t>(k)] * phase - b.m[static_cast<std::size_t>(k)]) <= tolerance))
            return false;
    return true;
}

}  // namespace engines::unitary
