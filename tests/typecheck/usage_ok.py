"""Typical uses of the package, as a user writes them: mypy must accept every line.

tools/typecheck.sh checks this file with mypy (the project's strict settings)
and then runs it, so every call here is one the package really answers.  The
`assert_type` lines pin what the stubs say the main entry points return.
"""

import contextlib
import io
from typing import assert_type

import networkx as nx
import numpy as np

from vexal.circuit._typing import CircuitDag, CouplingGraph, GateRecord, Matrix
from vexal.circuit.backend import Backend
from vexal.circuit.dag import dag2qc, get_qcgraph_edges, qc2dag, qc2graph, split_qubits
from vexal.circuit.decompose import ThreeQubitGateDecompose, ccx_decompose, cx_decompose, h2u, rz2u, u_dot_u
from vexal.circuit.gatework import (
    add_gates_to_lines,
    is_multiple_of_pi,
    parse_expression,
    parse_morvo_to_gates,
    parse_openqasm2_to_gates,
    two_qubit_gates_available,
)
from vexal.circuit.keystage import TranspilerPass
from vexal.circuit.layout import Layout
from vexal.circuit.matrix import cx_mat, gate_matrix_dict, h_mat, rz_mat, u_mat
from vexal.circuit.optimize import GateCompressor
from vexal.circuit.quantumcircuit import QuantumCircuit
from vexal.circuit.routing import SabreRouting
from vexal.circuit.schedule import DynamicalDecoupling
from vexal.circuit.translate import TranslateToBasisGates
from vexal.circuit.transpiler import Transpiler
from vexal.circuit.utils import u3_decompose

PROGRAM = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[3];
creg c[3];
h q[0];
cx q[0],q[1];
ccx q[0],q[1],q[2];
rz(pi/4) q[2];
measure q -> c;
"""

MORVO = [("H", "Q0"), ("Cnot", ("Q0", "Q1")), (("Rx", 0.5), "Q1"), (("Measure", 0), "Q1")]


def chips() -> list[Backend]:
    custom = Backend(
        [0.999, 0.998, 0.999, 0.997],
        [(0, 1, 0.97), (1, 2, 0.98), (2, 3, 0.96)],
        two_qubit_gate_basis="cx",
        one_qubit_gate_length=3.5e-8,
        two_qubit_gate_length=3e-7,
        priority_qubits=[[0, 1, 2]],
        name="my-chip",
    )
    from_dicts = Backend({0: 0.99, 2: 0.98}, {(0, 2): 0.95})
    line = Backend.line(5, coupler_fidelity=0.97, seed=1, two_qubit_gate_basis="iswap")
    grid = Backend.grid(3, 3, name="grid")
    hexes = Backend.heavy_hex(1)
    return [custom, from_dicts, line, grid, hexes]


def transpile(chip: Backend) -> None:
    qc = QuantumCircuit().from_openqasm2(PROGRAM)
    result = Transpiler(chip).run(qc, optimize_level=2, niter=3, use_dd=True)
    assert_type(result, QuantumCircuit)
    same = Transpiler().run(PROGRAM, target_qubits=[], optimize_level=0)
    from_list = Transpiler(None).run(MORVO, optimize_level=1)
    placed = Transpiler(chip).run(qc, target_qubits=[0, 1, 2])
    for circuit in (result, same, from_list, placed):
        names = [g[0] for g in circuit.gates]
        assert len(names) == len(circuit.gates)
        assert circuit.nqubits > max(circuit.qubits)
        assert circuit.ncbits >= 0 and isinstance(circuit.params_value, dict)
    rows, used = add_gates_to_lines(result.nqubits, result.ncbits, result.gates, result.params_value)
    assert all(isinstance(row, str) for row in rows) and all(isinstance(i, int) for i in used)


def readers() -> None:
    gates, qubits, cbits = parse_openqasm2_to_gates(PROGRAM)
    assert_type(gates, list[GateRecord])
    assert sorted(qubits) == [0, 1, 2] and sorted(cbits) == [0, 1, 2]
    morvo_gates, _, _ = parse_morvo_to_gates(MORVO)
    qc = QuantumCircuit().from_morvo(MORVO)
    assert qc.gates == morvo_gates
    empty = QuantumCircuit(3, 1)
    empty.qubits = [0, 1, 2]
    empty.gates = [("h", 0), ("cx", 0, 1), ("rzz", 0.5, 1, 2), ("measure", [2], [0])]
    copy = empty.deepcopy()
    assert_type(copy, QuantumCircuit)
    assert parse_expression("pi/2") == np.pi / 2 and is_multiple_of_pi(np.pi) == "1.0π"
    assert "cx" in two_qubit_gates_available


def passes(chip: Backend) -> None:
    qc = QuantumCircuit().from_openqasm2(PROGRAM)
    decomposed = ThreeQubitGateDecompose().run(qc)
    layout = Layout(chip)
    subgraph = layout.select_layout(decomposed, select_criteria={"key": "fidelity_mean", "topology": "linear"})
    assert_type(subgraph, CouplingGraph)
    ring: nx.Graph[int] = nx.cycle_graph(3)
    for graph in (subgraph, ring):
        router = SabreRouting(graph, initial_mapping="random", iterations=2, heuristic="basic_decay")
        routed = router.run(decomposed)
        assert set(router.v2p) == set(decomposed.qubits)
        translated = TranslateToBasisGates(True, "cz").run(routed)
        compressed = GateCompressor().run(translated)
        decoupled = DynamicalDecoupling(3e-8, 6e-8).run(compressed, sequence="CPMG")
        assert isinstance(decoupled, QuantumCircuit)

    class Reverse(TranspilerPass):
        def run(self, qc: QuantumCircuit) -> QuantumCircuit:
            out = qc.deepcopy()
            out.gates.reverse()
            return out

    assert Reverse().run(qc).gates[0] == qc.gates[-1]


def dags_and_matrices() -> None:
    qc = QuantumCircuit().from_openqasm2(PROGRAM)
    dag = qc2dag(qc, show_qubits=False)
    assert_type(dag, CircuitDag)
    kinds = {str(node).split("_")[0] for node in nx.topological_sort(dag)}
    assert "ccx" in kinds
    back = dag2qc(dag, qc.nqubits, qc.ncbits)
    assert len(back.gates) == len(qc.gates)
    groups = split_qubits(qc)
    assert sum(len(g) for g in groups) == len(qc2graph(qc).nodes)
    assert (0, 1) in get_qcgraph_edges(qc.gates)

    rz = gate_matrix_dict["rz"]
    m: Matrix = rz(0.3) if callable(rz) else rz
    assert np.allclose(m, rz_mat(0.3))
    theta, phi, lamda, _ = u3_decompose(h_mat @ rz_mat(0.2))
    assert np.allclose(abs(np.trace(u_mat(theta, phi, lamda).conj().T @ h_mat @ rz_mat(0.2))), 2)
    assert cx_mat.shape == (4, 4)
    record = u_dot_u(h2u(0), rz2u(0.5, 0))
    assert record[0] == "u"
    assert len(cx_decompose(0, 1, True, "iswap")) > 0 and len(ccx_decompose(0, 1, 2)) == 15


def main() -> None:
    with contextlib.redirect_stdout(io.StringIO()):
        readers()
        dags_and_matrices()
        for chip in chips()[2:4]:
            transpile(chip)
            passes(chip)


if __name__ == "__main__":
    main()
