"""Misuses a type checker must catch: each marked line is an error for mypy.

tools/typecheck.sh checks this file with the project's strict settings, which
report an unused `# type: ignore`: so every ignore below must silence exactly
the error its code names, and a stub that stopped catching a misuse (a
parameter or result typed too loosely) fails the check.  Keep one misuse per
line.  The file is never run.
"""

import networkx as nx

from vexal.circuit.backend import Backend
from vexal.circuit.dag import dag2qc, qc2dag, split_qubits
from vexal.circuit.decompose import cx_decompose
from vexal.circuit.gatework import add_gates_to_lines, parse_morvo_to_gates
from vexal.circuit.keystage import TranspilerPass
from vexal.circuit.layout import Layout
from vexal.circuit.matrix import gate_matrix_dict, rx_mat, u_mat
from vexal.circuit.quantumcircuit import QuantumCircuit
from vexal.circuit.routing import SabreRouting
from vexal.circuit.translate import TranslateToBasisGates
from vexal.circuit.transpiler import Transpiler

qc = QuantumCircuit().from_openqasm2("OPENQASM 2.0;\nqreg q[2];\ncx q[0],q[1];\n")
chip = Backend.line(4)

# The driver's options: what a user should write is what the stub allows.
Transpiler().run(qc, optimize_level="high")  # type: ignore[arg-type]
Transpiler().run(qc, target_qubits=(1, 2))  # type: ignore[arg-type]
Transpiler().run(qc, niter="5")  # type: ignore[arg-type]
Transpiler().run(qc, use_dd="yes")  # type: ignore[arg-type]
Transpiler().run(qc, None)  # type: ignore[arg-type]
Transpiler().run(42)  # type: ignore[arg-type]
Transpiler().run({"h": 0})  # type: ignore[arg-type]
Transpiler(chip_backend="heavy-hex")  # type: ignore[arg-type]
Transpiler().run(qc, optimize=1)  # type: ignore[call-arg]

# The result of run is a circuit, not a gate list.
result = Transpiler(chip).run(qc)
result.append(("h", 0))  # type: ignore[attr-defined]
first = result[0]  # type: ignore[index]
count = len(result)  # type: ignore[arg-type]
gates: list[tuple[str, int]] = result  # type: ignore[assignment]
nqubits: str = result.nqubits  # type: ignore[assignment]

# Readers and circuits.
QuantumCircuit().from_openqasm2(["h q[0];"])  # type: ignore[arg-type]
QuantumCircuit().from_morvo("H Q0")  # type: ignore[arg-type]
parse_morvo_to_gates((("H", "Q0"),))  # type: ignore[arg-type]
QuantumCircuit("3")  # type: ignore[arg-type]
qubits_used: list[int] = parse_morvo_to_gates([("H", "Q0")])[1]  # type: ignore[assignment]

# Chips and layout.
Backend.line(5, two_qubit_gate_basis="CZ")  # type: ignore[arg-type]
Backend.grid(2, 2, basis="cz")  # type: ignore[call-arg]
Backend([0.99, 0.98], [(0, 1)])  # type: ignore[list-item]
Layout(chip).select_layout(qc, target_qubits=(0, 1))  # type: ignore[arg-type]
Layout(chip).select_layout(qc, select_criteria=None)  # type: ignore[arg-type]
Layout("chip")  # type: ignore[arg-type]

# Passes.
SabreRouting(nx.path_graph(2), heuristic="fastest")  # type: ignore[arg-type]
SabreRouting(nx.path_graph(2), iterations="5")  # type: ignore[arg-type]
TranslateToBasisGates(two_qubit_gate_basis="cnot")  # type: ignore[arg-type]
routed: list[tuple[str, int]] = SabreRouting(nx.path_graph(2)).run(qc)  # type: ignore[assignment]


class Broken(TranspilerPass):
    def run(self, qc: QuantumCircuit) -> list[tuple[str, int]]:  # type: ignore[override]
        return []


# DAGs, graphs, gate lists and matrices.
qc2dag("OPENQASM 2.0;")  # type: ignore[arg-type]
dag2qc(qc)  # type: ignore[arg-type]
groups: list[int] = split_qubits(qc)  # type: ignore[assignment]
add_gates_to_lines(2, 0, [["h", 0]], {})  # type: ignore[list-item]
add_gates_to_lines(2, 0, qc.gates, [])  # type: ignore[arg-type]
cx_decompose(0, 1, True, "cnot")  # type: ignore[arg-type]
rx_mat("theta")  # type: ignore[arg-type]
u_mat(0.1, 0.2)  # type: ignore[call-arg]
label: str = gate_matrix_dict["x"]  # type: ignore[assignment]
