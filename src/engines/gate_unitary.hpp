// The unitaries of the gates of the gate tables (and of u1, u2 and cu1) on up
// to three qubits, their products and a comparison up to a global phase.  No
// Python here.
//
// The convention is the package's: the first qubit of a gate is the least
// significant bit of a matrix index, so cx (control first) maps the index 1
// (control set, target clear) to 3.  Entries are row-major.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <string_view>

namespace engines::unitary {

using cplx = std::complex<double>;

inline constexpr int kMaxQubits = 3;

struct Unitary {
    int nqubits = 0;
    std::array<cplx, (1 << kMaxQubits) * (1 << kMaxQubits)> m{};

    int dim() const { return 1 << nqubits; }
    cplx &at(int r, int c) { return m[static_cast<std::size_t>(r * dim() + c)]; }
    const cplx &at(int r, int c) const { return m[static_cast<std::size_t>(r * dim() + c)]; }
};

// The identity on `nqubits` qubits (at most kMaxQubits).
Unitary identity(int nqubits);

// The matrix of the gate `name` at the angles `params` (radians): false when
// no formula has that name or the gate takes another number of angles.
bool gate_matrix(std::string_view name, const double *params, std::size_t nparams, Unitary &out);

// acc = g acc, where g acts on the qubits wires[0], ..., wires[g.nqubits - 1]
// of acc (distinct, each below acc.nqubits): g applied after acc.
void apply(Unitary &acc, const Unitary &g, const int *wires);

// Whether a and b (of one size) differ by a global phase at most: for the
// phase that matches their largest entry, no entry of a times it lies farther
// than `tolerance` from the entry of b.
bool equal_up_to_phase(const Unitary &a, const Unitary &b, double tolerance);

}  // namespace engines::unitary
