"""Whole-road benchmark: Transpiler(backend).run(text, optimize_level=1)
against Qiskit's transpile on the same heavy-hex coupling map.

Rows: corpus programs of 5 to 400 qubits (* marks a generated stand-in for
a program the repository lacks), random circuits on 100 qubits of
10^3 .. --max-gates gates, and rotation-heavy circuits (the everyday workload:
Trotter steps, VQE and QAOA ansaetze): QASMBench's basis_trotter_n4 and random
mixes of 90 % one-qubit gates (rx, ry, rz, h, s, t, sx) and 10 % cx. Both sides start from the OpenQASM 2.0 text, so
reading is timed too. Columns per side: wall time (best of --repeat runs, and
of three at least on rows under a second), two-qubit gates and depth (barriers
not counted) of the result. Qiskit (optimization level 1, basis [basis, "u"],
seed_transpiler=1) runs when it is installed. A second table times the
rotation-heavy rows with the circuits read into memory first on both sides
(our QuantumCircuit, Qiskit's qasm2.loads): the clock starts after reading.
--stages prints the time of each pass of our run on the slowest row of each
table. --rotations runs the rotation-heavy rows alone (from text, then in
memory).

    PYTHONPATH=build/<name>/pkg python bench/bench_transpiler.py [--max-gates N] [--repeat N]
        [--basis cz|cx|iswap] [--no-qiskit] [--stages] [--rotations] [--corpus DIR]
"""

import argparse
import contextlib
import io
import random
import time

from corpus import add_corpus_argument, print_note, program
from timing import best_of

import vexal.circuit.quantumcircuit as qcmod
from vexal.circuit import transpiler as T
from vexal.circuit.backend import Backend
from vexal.circuit.quantumcircuit import QuantumCircuit
from vexal.circuit.transpiler import Transpiler

CORPUS_FILES = [
    "small__qec_en_n5__qec_en_n5.qasm",
    "small__adder_n10__adder_n10.qasm",
    "medium__qft_n18__qft_n18.qasm",
    "large__qft_n29__qft_n29.qasm",
    "large__multiplier_n45__multiplier_n45.qasm",
    "large__adder_n64__adder_n64.qasm",
    "large__ising_n66__ising_n66.qasm",
    "large__QV_n100__100.qasm",
    "large__adder_n118__adder_n118.qasm",
    "large__qft_n160__qft_n160.qasm",
    "large__ghz_n255__ghz_state_n255.qasm",
    "large__swap_test_n361__swap_test_n361.qasm",
    "large__multiplier_n400__multiplier_n400.qasm",
]
ONE_Q = ["h", "x", "sx", "t", "s", "y"]
ONE_Q_PARAM = ["rz", "rx", "ry"]
TWO_Q = ["cx", "cz"]


def random_program(nqubits, ngates, seed):
    rng = random.Random(seed)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{nqubits}];"]
    for _ in range(ngates):
        r = rng.random()
        if r < 0.4:
            a, b = rng.sample(range(nqubits), 2)
            lines.append(f"{rng.choice(TWO_Q)} q[{a}],q[{b}];")
        elif r < 0.7:
            lines.append(f"{rng.choice(ONE_Q)} q[{rng.randrange(nqubits)}];")
        else:
            lines.append(f"{rng.choice(ONE_Q_PARAM)}({rng.uniform(-3, 3):.6f}) q[{rng.randrange(nqubits)}];")
    return "\n".join(lines) + "\n"


ROTATIONS = ["rx", "ry", "rz"]
FIXED_ONE_Q = ["h", "s", "t", "sx"]


def rotation_program(nqubits, ngates, seed):
    """90 % one-qubit gates, most of them rotations by random angles, 10 % cx."""
    rng = random.Random(seed)
    lines = ["OPENQASM 2.0;", 'include "qelib1.inc";', f"qreg q[{nqubits}];"]
    for _ in range(ngates):
        r = rng.random()
        if r < 0.1:
            a, b = rng.sample(range(nqubits), 2)
            lines.append(f"cx q[{a}],q[{b}];")
        elif r < 0.7:
            lines.append(f"{rng.choice(ROTATIONS)}({rng.uniform(-3, 3):.6f}) q[{rng.randrange(nqubits)}];")
        else:
            lines.append(f"{rng.choice(FIXED_ONE_Q)} q[{rng.randrange(nqubits)}];")
    return "\n".join(lines) + "\n"


def chip(basis):
    """A heavy-hex chip of 427 qubits (8 rows of 9 hexagons)."""
    return Backend.heavy_hex(8, 9, two_qubit_gate_basis=basis)


def wires(g):
    name = g[0]
    if name in ("measure", "barrier"):
        return list(g[1])
    if name == "delay":
        return list(g[2])
    if name in qcmod.two_qubit_gates_available or name in qcmod.two_qubit_parameter_gates_available:
        return list(g[-2:])
    return [g[-1]]


def ours_stats(qc, basis):
    level = {}
    for g in qc.gates:
        if g[0] == "barrier":
            continue
        qs = wires(g)
        top = max(level.get(q, 0) for q in qs) + 1
        for q in qs:
            level[q] = top
    return sum(1 for g in qc.gates if g[0] == basis), max(level.values(), default=0)


def qiskit_runner(backend, basis):
    try:
        from qiskit import qasm2, transpile
        from qiskit.transpiler import CouplingMap
    except ImportError:
        return None
    cmap = CouplingMap([list(e) for (a, b) in backend.couplers_fidelity for e in ((a, b), (b, a))])

    def read(text):
        return qasm2.loads(text, custom_instructions=qasm2.LEGACY_CUSTOM_INSTRUCTIONS)

    def run(text_or_circuit):
        circ = read(text_or_circuit) if isinstance(text_or_circuit, str) else text_or_circuit
        return transpile(circ, coupling_map=cmap, basis_gates=[basis, "u"], optimization_level=1, seed_transpiler=1)

    def stats(circ):
        return circ.count_ops().get(basis, 0), circ.depth()

    run.read = read
    return run, stats


class StageClock:
    """Stands in for the driver's pass classes and times each pass's run."""

    def __init__(self):
        self.times = []
        self.saved = {}

    def wrap(self, name):
        real = getattr(T, name)
        self.saved[name] = real
        times = self.times

        def make(*args, **kwargs):
            inner = real(*args, **kwargs)

            class Timed:
                def run(self, qc):
                    t0 = time.perf_counter()
                    out = inner.run(qc)
                    times.append((name, time.perf_counter() - t0, len(out.gates)))
                    return out

            return Timed()

        setattr(T, name, make)

    def __enter__(self):
        for name in ("ThreeQubitGateDecompose", "SabreRouting", "TranslateToBasisGates", "GateCompressor"):
            self.wrap(name)
        return self

    def __exit__(self, *exc):
        for name, real in self.saved.items():
            setattr(T, name, real)


def stages(backend, text, label="the slowest row"):
    """The time of each pass of our run on `text` (program text, or a
    circuit read already)."""
    with StageClock() as clock, contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        Transpiler(backend).run(text, optimize_level=1)
        total = time.perf_counter() - t0
    print(f"\nstages of our run on {label} ({total:.3f} s in all):")
    for name, t, n in clock.times:
        print(f"  {name:24s} {t:8.3f} s   {n:8d} gates out")
    print(f"  {'reading, layout, rest':24s} {total - sum(t for _, t, _ in clock.times):8.3f} s")


def in_memory(backend, peer, rows, repeat, show_stages, basis):
    """The rotation-heavy rows with the circuits read first on both sides."""
    print("\nrotation-heavy rows read into memory first (the clock starts after reading)")
    print(f"{'circuit':22s} {'ours s':>8s} {'2q':>7s} {'depth':>7s}   {'qiskit s':>8s} {'2q':>7s} {'depth':>7s}  ratio")
    slowest = (0.0, None, None)
    for label, text in rows:
        with contextlib.redirect_stdout(io.StringIO()):
            qc = QuantumCircuit().from_openqasm2(text)
        t, out = best_of(
            lambda: Transpiler(backend).run(qc, optimize_level=1), max(repeat, 3 if len(text) < 10**6 else 1)
        )
        slowest = max(slowest, (t, qc, label), key=lambda x: x[0])
        two, dep = ours_stats(out, basis)
        line = f"{label:22s} {t:8.3f} {two:7d} {dep:7d}"
        if peer is not None:
            run, stats = peer
            circ = run.read(text)
            tq, res = best_of(lambda: run(circ), max(repeat, 3))
            qtwo, qdep = stats(res)
            line += f"   {tq:8.3f} {qtwo:7d} {qdep:7d}  {t / tq:5.2f}"
        print(line, flush=True)
    if show_stages and slowest[1] is not None:
        stages(backend, slowest[1], f"the slowest in-memory row, {slowest[2]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--max-gates", type=int, default=10**5)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--basis", default="cz", choices=["cz", "cx", "iswap"])
    ap.add_argument("--no-qiskit", action="store_true")
    ap.add_argument("--stages", action="store_true")
    ap.add_argument("--rotations", action="store_true", help="the rotation-heavy rows alone")
    add_corpus_argument(ap)
    args = ap.parse_args()

    backend = chip(args.basis)
    peer = None if args.no_qiskit else qiskit_runner(backend, args.basis)
    rotations = [
        (f"rotations q{nq} g{ng}", rotation_program(nq, ng, seed=nq))
        for nq, ng in ((4, 10**4), (10, 10**5), (20, 10**5))
        if ng <= args.max_gates
    ]
    shown = [] if args.rotations else [program(args.corpus, name) for name in CORPUS_FILES]
    rows = [(p.label, p.text()) for p in shown]
    n = 1000
    while n <= args.max_gates and not args.rotations:
        rows.append((f"random q100 g{n}", random_program(100, n, seed=n)))
        n *= 10
    if not args.rotations:
        shown.append(program(args.corpus, "small__basis_trotter_n4__basis_test_n4.qasm"))
        rows.append((shown[-1].label, shown[-1].text()))
    rows += rotations

    print(f"heavy-hex chip of {len(backend.qubits)} qubits, basis {args.basis}, optimization level 1")
    print(f"{'circuit':22s} {'ours s':>8s} {'2q':>7s} {'depth':>7s}   {'qiskit s':>8s} {'2q':>7s} {'depth':>7s}  ratio")
    slowest = (0.0, None)
    for label, text in rows:
        t, out = best_of(lambda: Transpiler(backend).run(text, optimize_level=1), args.repeat)
        if t < 1.0 and args.repeat < 3:
            t = min(t, best_of(lambda: Transpiler(backend).run(text, optimize_level=1), 3 - args.repeat)[0])
        slowest = max(slowest, (t, text), key=lambda x: x[0])
        two, dep = ours_stats(out, args.basis)
        line = f"{label:22s} {t:8.2f} {two:7d} {dep:7d}"
        if peer is not None:
            run, stats = peer
            tq, circ = best_of(lambda: run(text), max(args.repeat, 3 if t < 1.0 else 1))
            qtwo, qdep = stats(circ)
            line += f"   {tq:8.2f} {qtwo:7d} {qdep:7d}  {t / tq:5.2f}"
        print(line, flush=True)
    print_note(shown)
    if args.stages:
        stages(backend, slowest[1])
    in_memory(backend, peer, rotations, args.repeat, args.stages, args.basis)


if __name__ == "__main__":
    main()
