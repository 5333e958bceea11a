"""Generated stand-ins for the QASMBench programs the repository does not hold.

Each generator writes an OpenQASM 2.0 program of the same registers, gate
mix, gate count and structure as the program it stands for (the same
construction where the construction is known: QFT, Ising, multiplier,
square root; a seeded random circuit of the same shape otherwise: quantum
volume, HHL, QAOA on 3-SAT, the welded-tree walk). The smaller members of
the same families that the repository holds (qft_n29, ising_n66,
multiplier_n45, square_root_n18) come out of the same generators.
"""

import math
import random

HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'


def _program(registers, lines):
    return HEADER + "".join(f"{r};\n" for r in registers) + "".join(f"{line};\n" for line in lines)


def _negated(angle):
    """The text of -angle for an angle's text."""
    return angle[1:] if angle.startswith("-") else "-" + angle


def _barrier_and_measure(n, reg="q", creg="meas"):
    yield "barrier " + ",".join(f"{reg}[{i}]" for i in range(n))
    for i in range(n):
        yield f"measure {reg}[{i}] -> {creg}[{i}]"


# ------------------------------------------------------------ known constructions


def qft(n):
    """The QFT of n qubits, each controlled phase as u1, cx, u1, cx, u1
    (phases below pi/2**48 written as 0), then a barrier and measures."""

    def lines():
        for j in range(n):
            for i in range(j):
                k = j - i + 1
                a, m = (f"pi/{2**k}", f"-pi/{2**k}") if k <= 48 else ("0", "0")
                yield from (f"u1({a}) q[{j}]", f"cx q[{j}],q[{i}]", f"u1({m}) q[{i}]", f"cx q[{j}],q[{i}]")
                yield f"u1({a}) q[{i}]"
            yield f"h q[{j}]"
        yield from _barrier_and_measure(n)

    return _program([f"qreg q[{n}]", f"creg c[{n}]", f"creg meas[{n}]"], lines())


def ising(n, seed=1):
    """One Trotter step of a transverse-field Ising chain of n qubits: a
    ZZ term on each even, then each odd neighbour pair (random couplings),
    then the field on every qubit."""
    rng = random.Random(seed)

    def lines():
        yield from (f"h q[{i}]" for i in range(n))
        for first in (0, 1):
            for i in range(first, n - 1, 2):
                a = f"{rng.uniform(-2, 2):.8g}"
                m = _negated(a)
                yield from (f"rz({a}) q[{i}]", f"rz({m}) q[{i + 1}]", f"rz({m}) q[{i + 1}]")
                yield from (f"cx q[{i}],q[{i + 1}]", f"rz({a}) q[{i + 1}]", f"cx q[{i}],q[{i + 1}]")
        for i in range(n):
            yield from (f"h q[{i}]", f"rz(0) q[{i}]") * 2
        yield from _barrier_and_measure(n)

    return _program([f"qreg q[{n}]", f"creg c[{n}]", f"creg meas[{n}]"], lines())


def multiplier(k, seed=1):
    """Shift-and-add multiplier of two k-bit numbers on 5k qubits: for each
    bit of the second factor, the first factor is loaded under its control
    (ccx), added by a ripple-carry adder over k (carry, a, b) triples and
    unloaded; random inputs set by x gates."""
    rng = random.Random(seed)
    a0, b0 = 3 * k, 4 * k

    def adder():
        for i in range(k - 1):
            c, a, b = 3 * i, 3 * i + 1, 3 * i + 2
            yield from (f"ccx q0[{a}],q0[{b}],q0[{b + 1}]", f"cx q0[{a}],q0[{b}]", f"ccx q0[{c}],q0[{b}],q0[{b + 1}]")
        last = 3 * (k - 1)
        yield from (f"cx q0[{last + 1}],q0[{last + 2}]", f"cx q0[{last}],q0[{last + 2}]")
        for i in reversed(range(k - 1)):
            c, a, b = 3 * i, 3 * i + 1, 3 * i + 2
            yield from (f"ccx q0[{c}],q0[{b}],q0[{b + 1}]", f"cx q0[{a}],q0[{b}]", f"ccx q0[{a}],q0[{b}],q0[{b + 1}]")
            yield from (f"cx q0[{a}],q0[{b}]", f"cx q0[{c}],q0[{b}]")

    def lines():
        inputs = [q for q in range(a0, 5 * k) if rng.random() < 0.23]
        yield from (f"x q0[{q}]" for q in reversed(inputs))
        for j in range(k):
            load = [f"ccx q0[{b0 + j}],q0[{a0 + i}],q0[{3 * (i + j) + 1}]" for i in range(k - j)]
            yield from load
            yield from adder()
            yield from load
        yield from (f"measure q0[{3 * i + 2}] -> c0[{i}]" for i in range(k))

    return _program([f"qreg q0[{5 * k}]", f"creg c0[{k}]"], lines())


def square_root(m):
    """Grover search for a square root on 3m qubits: m input qubits, m
    qubits the oracle compares (the input folded in by cx), an output qubit
    and m - 1 ancillas for the multi-controlled Z of oracle and diffusion;
    floor(pi/4 * sqrt(2**m)) iterations."""
    target, out, anc = m, 2 * m, list(range(2 * m + 1, 3 * m))
    half, shift = (m + 1) // 2, m % 2
    fold = [(i, target + 2 * i) for i in range(half)]
    for i in range(half, m):
        fold += [(i, target + 2 * (i - half) + shift), (i, target + 2 * (i - half) + shift + 1)]
    mask = [q for q in range(target, 2 * m) if q != target + 1]

    def chain(controls, last):
        """The ccx ladder over `controls` into the ancillas, `last` on the
        final ancilla, and the ladder undone."""
        up = [f"ccx q[{controls[1]}],q[{controls[0]}],q[{anc[0]}]"]
        up += [f"ccx q[{anc[i - 1]}],q[{controls[i + 1]}],q[{anc[i]}]" for i in range(1, m - 1)]
        return [f"reset q[{a}]" for a in anc] + up + [last] + up[::-1]

    cx_fold = [f"cx q[{c}],q[{t}]" for c, t in fold]
    x_mask = [f"x q[{q}]" for q in mask]
    inputs = range(m)

    def oracle(last):
        return cx_fold + x_mask + chain(list(range(target, 2 * m)), last) + x_mask

    def lines():
        yield from (f"h q[{i}]" for i in inputs)
        for _ in range(int(math.pi / 4 * math.sqrt(2**m))):
            yield from oracle(f"z q[{anc[-1]}]") + cx_fold
            yield from [f"h q[{i}]" for i in inputs] + [f"x q[{i}]" for i in inputs]
            yield from chain(list(inputs), f"z q[{anc[-1]}]")
            yield from [f"x q[{i}]" for i in inputs] + [f"h q[{i}]" for i in inputs]
        yield from oracle(f"cx q[{anc[-1]}],q[{out}]")
        yield f"measure q[{out}] -> c[{out}]"
        yield from (f"measure q[{i}] -> c[{i}]" for i in range(out))

    return _program([f"qreg q[{3 * m}]", f"creg c[{2 * m + 1}]"], lines())


# ------------------------------------------------------------ seeded look-alikes


def quantum_volume(n, depth, seed=1):
    """Quantum volume: `depth` layers, each pairing the qubits at random and
    giving each pair a random two-qubit unitary as three cx and eight u3."""
    rng = random.Random(seed)

    def u3(q, *fixed):
        angles = [repr(rng.uniform(0, math.pi))] + list(
            fixed or (repr(rng.uniform(-math.pi, math.pi)) for _ in range(2))
        )
        return f"u3({','.join(angles)}) q[{q}]"

    def lines():
        for _ in range(depth):
            order = rng.sample(range(n), n)
            for a, b in zip(order[::2], order[1::2]):
                yield from (u3(a), u3(b), f"cx q[{a}],q[{b}]", u3(a, "-pi/2", "-pi/2"), u3(b))
                yield from (f"cx q[{a}],q[{b}]", u3(a, "-pi", "-pi/2"), u3(b), f"cx q[{a}],q[{b}]", u3(a), u3(b))
        yield from _barrier_and_measure(n)

    return _program([f"qreg q[{n}]", f"creg meas[{n}]"], lines())


def hhl(clock=6, seed=1):
    """HHL: phase estimation of a controlled unitary on three qubits (clock
    qubit j applies it 2**j times), the inverse QFT on the clock, the
    eigenvalue rotation of the ancilla (a uniformly controlled ry), the QFT
    and phase estimation undone; all as rz, ry and cx."""
    rng = random.Random(seed)
    sysq = ["q0[0]", "q0[1]", "q0[2]"]
    clk = [f"q1[{i}]" for i in range(clock)]
    # one application of the controlled unitary, with C for its control:
    # controlled rz's on the system (most on its first qubit), couplings
    # within the system and basis changes
    block = []
    for step in rng.choices(["ctrl", "couple", "basis"], weights=[246, 41, 188], k=475):
        s = rng.choices(range(3), weights=[238, 158, 96])[0]
        a = f"{rng.uniform(-math.pi, math.pi):.8g}"
        if step == "ctrl":
            block += [("cx", "C", sysq[s]), ("rz", _negated(a), sysq[s]), ("cx", "C", sysq[s])]
            block += [("rz", a, sysq[s])]
        elif step == "couple":
            t = rng.choice([x for x in range(3) if x != s])
            block += [("cx", sysq[t], sysq[s]), ("rz", a, sysq[s]), ("cx", sysq[t], sysq[s])]
        else:
            block += [("rz", rng.choice(["pi", "-pi/2", "pi/2", "-pi/4", "pi/4"]), sysq[s])]
            block += [("ry", rng.choice(["pi/2", "-pi/2"]), sysq[s])]

    def gate(g, ctrl, sign=1):
        name, *args = (ctrl if a == "C" else a for a in g)
        if name == "cx":
            return f"cx {args[0]},{args[1]}"
        angle = args[0] if sign > 0 else _negated(args[0])
        return f"{name}({angle}) {args[1]}"

    def phases(sign):
        order = range(clock) if sign > 0 else reversed(range(clock))
        body = block if sign > 0 else block[::-1]
        for j in order:
            for _ in range(2**j):
                yield from (gate(g, clk[j], sign) for g in body)

    def fourier(inverse):
        pairs = [(j, k) for j in range(clock) for k in range(j)]
        for j, k in reversed(pairs) if inverse else pairs:
            a = f"{'-' if inverse else ''}pi/{2 ** (j - k + 1)}"
            yield from (f"rz({a}) {clk[k]}", f"cx {clk[j]},{clk[k]}", f"rz({a}) {clk[k]}", f"cx {clk[j]},{clk[k]}")
        yield from (f"h {c}" for c in clk[:-1])

    def lines():
        yield from (f"ry({rng.uniform(0, math.pi):.8g}) {s}" for s in sysq)
        yield f"h {clk[-1]}"
        yield from phases(1)
        yield from fourier(True)
        for i in range(2**clock):  # Gray-code order of the controls
            ctz = (i + 1 & -(i + 1)).bit_length() - 1 if i + 1 < 2**clock else clock - 1
            yield from (f"ry({rng.uniform(-0.2, 0.2):.8g}) q2[0]", f"cx {clk[clock - 1 - ctz]},q2[0]")
        yield from fourier(False)
        yield from phases(-1)
        qubits = sysq + clk + ["q2[0]"]
        yield from (f"measure {q} -> c[{i}]" for i, q in enumerate(qubits))

    regs = ["qreg q0[3]", f"qreg q1[{clock}]", "qreg q2[1]", f"creg c[{clock + 4}]"]
    return _program(regs, lines())


def qaoa_3sat(n, clauses, seed=1):
    """One QAOA layer on random 3-SAT: per clause, negated literals flipped
    by x, the three-body phase as four cx and four rz, an rzz and three rz;
    then the mixer rx on every qubit."""
    rng = random.Random(seed)
    gamma, beta = repr(rng.uniform(-0.2, 0.2)), repr(rng.uniform(0, 4 * math.pi))
    minus = _negated(gamma)

    def lines():
        yield from (f"h qr[{i}]" for i in range(n))
        for _ in range(clauses):
            a, b, c = rng.sample(range(n), 3)
            flips = [f"x qr[{v}]" for v in (a, b, c) if rng.random() < 0.5]
            yield from flips
            for ctrl, angle in ((a, minus), (b, gamma), (a, minus), (b, None)):
                yield f"cx qr[{ctrl}],qr[{c}]"
                if angle:
                    yield f"rz({angle}) qr[{c}]"
            yield f"rzz({minus}) qr[{a}],qr[{b}]"
            yield from (f"rz({gamma}) qr[{v}]" for v in (a, b, c))
            yield from flips
        yield from (f"rx({beta}) qr[{i}]" for i in range(n))
        yield from (f"measure qr[{i}] -> cr[{i}]" for i in range(n))

    return _program([f"qreg qr[{n}]", f"creg cr[{n}]"], lines())


def welded_tree_walk(n=21, steps=100, seed=1):
    """A quantum walk on a binary welded tree: one walk step, a fixed
    sequence of x, ccx, cx and resets with a few h, t, s and rz (the
    step's gate mix), repeated `steps` times."""
    rng = random.Random(seed)
    mix = {"x": 416, "ccx": 256, "cx": 212, "reset": 92, "h": 48, "t": 24, "tdg": 24, "s": 24, "sdg": 24, "rz": 8}
    step = []
    for name in rng.sample([k for k, v in mix.items() for _ in range(v)], sum(mix.values())):
        arity = {"ccx": 3, "cx": 2}.get(name, 1)
        qs = ",".join(f"q[{q}]" for q in rng.sample(range(n), arity))
        step.append(f"rz({rng.choice(['-114.59', '114.59'])}) {qs}" if name == "rz" else f"{name} {qs}")

    def lines():
        for _ in range(steps):
            yield from step
        yield from _barrier_and_measure(n)

    return _program([f"qreg q[{n}]", f"creg c[{n}]", f"creg meas[{n}]"], lines())


# the programs of the benchmark corpus that the repository does not hold
GENERATORS = {
    "large__QAOA_3SAT_N1000_p1__random_QAOA_angles_k3_N1000_p1.qasm": lambda: qaoa_3sat(1000, 4000),
    "large__QV_n100__100.qasm": lambda: quantum_volume(100, 100),
    "large__ising_n420__ising_n420.qasm": lambda: ising(420),
    "large__multiplier_n400__multiplier_n400.qasm": lambda: multiplier(80),
    "large__qft_n160__qft_n160.qasm": lambda: qft(160),
    "large__square_root_n45__square_root_n45.qasm": lambda: square_root(15),
    "large__square_root_n60__square_root_n60.qasm": lambda: square_root(20),
    "medium__bwt_n21__bwt_n21.qasm": lambda: welded_tree_walk(),
    "small__hhl_n10__hhl_n10.qasm": lambda: hhl(),
}
