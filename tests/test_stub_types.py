"""The stubs' types against what the package really returns.

The stubs are written for type checkers, which believe them; a result typed
wrongly there (a set where the stub says list, two lists where it says four)
is a silent lie.  Each case below calls a function, or reads an attribute,
and checks the value against the type its stub declares, read from the .pyi
text, with the shared names resolved from vexal/circuit/_typing.py.
"""

import ast
import contextlib
import io
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

from vexal.circuit import dag, decompose, gatework, layout, matrix, optimize, routing, schedule, transpiler
from vexal.circuit.backend import Backend
from vexal.circuit.quantumcircuit import QuantumCircuit

STUB_DIR = Path(__file__).resolve().parent.parent / "src" / "vexal" / "circuit"
PROGRAM = """OPENQASM 2.0;
include "qelib1.inc";
qreg q[2];
qreg r[1];
creg c[3];
gate maj a,b,c { cx c,b; cx c,a; ccx a,b,c; }
h q[0];
rz(pi/2) q[1];
rz(0.25) q[1];
maj q[0],q[1],r[0];
rzz(0.5) q[0],r[0];
barrier q;
measure q[0] -> c[0];
measure q[1] -> c[1];
measure r[0] -> c[2];
"""
MORVO = [("H", "Q0"), ("Cnot", ("Q0", "Q1")), (("Delay", 1e-7), "Q1"), (("Measure", 0), "Q1")]


def aliases():
    tree = ast.parse((STUB_DIR / "_typing.py").read_text())
    found = {}
    for node in tree.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            value = node.value
            if isinstance(value, ast.Constant) and isinstance(value.value, str):
                value = ast.parse(value.value, mode="eval").body
            found[node.target.id] = value
        elif isinstance(node, ast.ClassDef):  # a TypedDict: its keys and their types
            found[node.name] = {s.target.id: s.annotation for s in node.body if isinstance(s, ast.AnnAssign)}
    return found


ALIASES = aliases()
SCALARS = {"int": int, "float": (float, int), "str": str, "bool": bool}
CLASSES = {"QuantumCircuit": QuantumCircuit, "Backend": Backend, "np.float64": np.float64, "nx.Graph": nx.Graph}
CONTAINERS = {"list": list, "set": set, "tuple": tuple, "dict": dict, "Sequence": (list, tuple)}


def name_of(node):
    return ast.unparse(node)


def conforms(value, node):
    """Whether `value` is of the type the annotation `node` (an expression of a stub) names."""
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return conforms(value, node.left) or conforms(value, node.right)
    if isinstance(node, ast.Constant):
        return value is None if node.value is None else conforms(value, ast.parse(node.value, mode="eval").body)
    if not isinstance(node, ast.Subscript):
        name = name_of(node)
        if name == "Any":
            return True
        if name in ALIASES:
            alias = ALIASES[name]
            if isinstance(alias, dict):
                return (
                    type(value) is dict
                    and set(value) == set(alias)
                    and all(conforms(value[k], alias[k]) for k in alias)
                )
            return conforms(value, alias)
        if name in SCALARS:
            return isinstance(value, SCALARS[name]) and (name == "bool" or not isinstance(value, bool))
        return isinstance(value, CLASSES[name])
    outer, args = name_of(node.value), node.slice.elts if isinstance(node.slice, ast.Tuple) else [node.slice]
    if outer == "Literal":
        return value in [a.value for a in args]
    if outer == "Callable":
        return callable(value)
    if outer == "NDArray":
        return isinstance(value, np.ndarray) and value.dtype == np.dtype(getattr(np, name_of(args[0])[3:]))
    if outer in ("nx.Graph", "nx.DiGraph"):
        return isinstance(value, getattr(nx, outer[3:])) and all(conforms(n, args[0]) for n in value.nodes)
    if not isinstance(value, CONTAINERS[outer]):
        return False
    if outer == "dict":
        return all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if outer == "tuple" and not (len(args) == 2 and isinstance(args[1], ast.Constant) and args[1].value is ...):
        return len(value) == len(args) and all(conforms(v, a) for v, a in zip(value, args))
    return all(conforms(v, args[0]) for v in value)


def declared(module, path):
    """The annotation the stub of `module` gives `path`: "f" or "Class.f" (its result), "data" or "Class.attr"."""
    tree = ast.parse((STUB_DIR / f"{module}.pyi").read_text())
    *owner, name = path.split(".")
    body = tree.body
    if owner:
        body = next(n for n in body if isinstance(n, ast.ClassDef) and n.name == owner[0]).body
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name == name:
            return node.returns
        if isinstance(node, ast.AnnAssign) and node.target.id == name:
            return node.annotation
    raise LookupError(f"{module}.pyi declares no {path}")


def circuit():
    with contextlib.redirect_stdout(io.StringIO()):
        return QuantumCircuit().from_openqasm2(PROGRAM)


def layout_of_grid():
    return layout.Layout(Backend.grid(3, 3, seed=3))


def routed_pass():
    r = routing.SabreRouting(nx.path_graph(3))
    with contextlib.redirect_stdout(io.StringIO()):
        r.run(decompose.ThreeQubitGateDecompose().run(circuit()))
    return r


def merges():
    c = optimize.GateCompressor()
    qc = QuantumCircuit(2, 0)
    qc.qubits, qc.gates = [0, 1], [("rz", 0.1, 0), ("rz", 0.2, 0), ("cx", 0, 1), ("cx", 0, 1)]
    c.dag = dag.qc2dag(qc)
    nodes = [n for n in c.dag.nodes if "_" in n]
    return c, nodes


def ran_transpiler():
    t = transpiler.Transpiler(Backend.line(4))
    with contextlib.redirect_stdout(io.StringIO()):
        result = t.run(circuit(), use_dd=True)
    return t, result


CASES = {
    "gatework.one_qubit_gates_available": lambda: gatework.one_qubit_gates_available,
    "gatework.functional_gates_available": lambda: gatework.functional_gates_available,
    "gatework.convert_gate_info_to_dag_info": lambda: gatework.convert_gate_info_to_dag_info(
        3, [0, 1, 2], circuit().gates
    ),
    "gatework.is_multiple_of_pi": lambda: gatework.is_multiple_of_pi(np.pi / 2),
    "gatework.parse_openqasm2_regs": lambda: gatework.parse_openqasm2_regs(PROGRAM),
    "gatework.parse_openqasm2_custom_gates": lambda: gatework.parse_openqasm2_custom_gates(PROGRAM),
    "gatework.generate_reg_map": lambda: gatework.generate_reg_map([("q", 2), ("r", 1)]),
    "gatework.sparse_gate_params_qregs": lambda: gatework.sparse_gate_params_qregs("rz(pi) q[0];"),
    "gatework.sparse_gate_params_qregs (no statement)": lambda: gatework.sparse_gate_params_qregs("OPENQASM 2.0;"),
    "gatework.get_positions_list": lambda: gatework.get_positions_list("cx", "q[0],q[1]", {"q": {0: 0, 1: 1}}, {}),
    "gatework.parse_openqasm2_to_gates": lambda: gatework.parse_openqasm2_to_gates(PROGRAM),
    "gatework.parse_openqasm2_to_gates_dump": lambda: gatework.parse_openqasm2_to_gates_dump(
        "OPENQASM 2.0;\nqreg q[2];\ncreg c[2];\nh q[0];\ncx q[0],q[1];\nmeasure q[1] -> c[0];\n"
    ),
    "gatework.parse_morvo_to_gates": lambda: gatework.parse_morvo_to_gates(MORVO),
    "gatework.initialize_lines": lambda: gatework.initialize_lines(3, 3, circuit().gates),
    "gatework.generate_gates_layerd": lambda: gatework.generate_gates_layerd(3, 3, circuit().gates, {}),
    "gatework.format_gates_layerd": lambda: gatework.format_gates_layerd(3, 3, circuit().gates, {}),
    "gatework.add_gates_to_lines": lambda: gatework.add_gates_to_lines(3, 3, circuit().gates, {}),
    "dag.qc2dag": lambda: dag.qc2dag(circuit()),
    "dag.dag2qc": lambda: dag.dag2qc(dag.qc2dag(circuit())),
    "dag.get_qcgraph_edges": lambda: dag.get_qcgraph_edges(circuit().gates),
    "dag.qc2graph": lambda: dag.qc2graph(circuit()),
    "dag.split_qubits": lambda: dag.split_qubits(circuit()),
    "matrix.ket0": lambda: matrix.ket0,
    "matrix.ccx_mat": lambda: matrix.ccx_mat,
    "matrix.ketn1": lambda: matrix.ketn1(2),
    "matrix.r_mat": lambda: matrix.r_mat(0, 1),
    "matrix.u2_mat": lambda: matrix.u2_mat(0.1, 0.2),
    "matrix.cp_mat": lambda: matrix.cp_mat(0.3),
    "matrix.gate_matrix_dict": lambda: matrix.gate_matrix_dict,
    "decompose.u_dot_u": lambda: decompose.u_dot_u(decompose.h2u(0), decompose.rz2u(0.5, 0)),
    "decompose.convert_cz_to_iswap": lambda: decompose.convert_cz_to_iswap(0, 1, False),
    "decompose.rzz_decompose": lambda: decompose.rzz_decompose(0.4, 0, 1, True, "iswap"),
    "decompose.cswap_decompose": lambda: decompose.cswap_decompose(0, 1, 2),
    "decompose.ThreeQubitGateDecompose.run": lambda: decompose.ThreeQubitGateDecompose().run(circuit()),
    "layout.Layout.get_one_node_subgraph": lambda: layout_of_grid().get_one_node_subgraph(0, 3),
    "layout.Layout.collect_all_subgraph_in_parallel": lambda: layout_of_grid().collect_all_subgraph_in_parallel(2),
    "layout.Layout.get_one_subgraph_info": lambda: layout_of_grid().get_one_subgraph_info((0, 1, 2)),
    "layout.Layout.collect_all_subgraph_info_in_parallel": lambda: (
        layout_of_grid().collect_all_subgraph_info_in_parallel(3)
    ),
    "layout.Layout.classify_all_subgraph_according_topology": lambda: (
        layout_of_grid().classify_all_subgraph_according_topology(4)
    ),
    "layout.Layout.sort_subgraph_according_var_fidelity": lambda: layout_of_grid().sort_subgraph_according_var_fidelity(
        3, num=2, printdetails=False
    ),
    "layout.Layout.select_subgraph_by_topology": lambda: layout_of_grid().select_subgraph_by_topology(
        3, "linear", printdetails=False
    ),
    "layout.Layout.select_one_qubit_from_backend": lambda: layout_of_grid().select_one_qubit_from_backend(),
    "layout.Layout.select_much_qubits_from_backend": lambda: layout_of_grid().select_much_qubits_from_backend(5),
    "layout.Layout.select_layout": lambda: layout_of_grid().select_layout(circuit()),
    "layout.Layout.edge_fidelitys": lambda: layout_of_grid().edge_fidelitys,
    "layout.Layout.priority_qubits": lambda: layout.Layout(Backend.line(3, priority_qubits=[[0, 1]])).priority_qubits,
    "routing.extract_qubits": lambda: routing.extract_qubits("cx_3_[0, 1]"),
    "routing.update_v2p_and_p2v_mapping": lambda: routing.update_v2p_and_p2v_mapping({0: 1, 1: 0}, ("swap", 0, 1)),
    "routing.SabreRouting.v2p": lambda: routed_pass().v2p,
    "routing.SabreRouting.dag": lambda: routed_pass().dag,
    "routing.SabreRouting.coupling_graph": lambda: routed_pass().coupling_graph,
    "routing.SabreRouting.physical_qubits": lambda: routed_pass().physical_qubits,
    "optimize.GateCompressor.run_compress_once": lambda: (lambda c, n: c.run_compress_once(n[0], n[1]))(*merges()),
    "optimize.GateCompressor.compress_adjacent_two_qubit_gates": lambda: (
        lambda c, n: c.compress_adjacent_two_qubit_gates(n[2], n[3])
    )(*merges()),
    "optimize.GateCompressor.is_adjacent_gates": lambda: (lambda c, n: c.is_adjacent_gates(n[0], n[1]))(*merges()),
    "optimize.GateCompressor.idx": lambda: optimize.GateCompressor().idx,
    "optimize.GateCompressor.compressible_gates": lambda: optimize.GateCompressor().compressible_gates,
    "schedule.DynamicalDecoupling.counter": lambda: schedule.DynamicalDecoupling(3e-8, 6e-8).counter(),
    "transpiler.Transpiler.run": lambda: ran_transpiler()[1],
    "transpiler.Transpiler.two_qubit_gate_basis": lambda: ran_transpiler()[0].two_qubit_gate_basis,
    "transpiler.Transpiler.chip_backend": lambda: ran_transpiler()[0].chip_backend,
}


@pytest.mark.parametrize("where", list(CASES))
def test_value_has_the_type_its_stub_declares(where):
    module, path = where.split(" ")[0].split(".", 1)
    with contextlib.redirect_stdout(io.StringIO()):
        value = CASES[where]()
    annotation = declared(module, path)
    assert conforms(value, annotation), f"{where}: {value!r:.300} is not {ast.unparse(annotation)}"


def test_the_check_tells_wrong_types():
    parse = lambda text: ast.parse(text, mode="eval").body
    assert conforms(([("h", 0)], {0}, {0}), parse("ParsedCircuit"))
    assert not conforms(([("h", 0)], [0], [0]), parse("ParsedCircuit"))  # lists where sets are declared
    assert not conforms(([], []), parse("tuple[list[int], list[int], list[int], list[int]]"))
    assert not conforms([["h", 0]], parse("list[GateRecord]"))
    assert not conforms(np.eye(2), parse("Matrix"))  # float, not complex
    assert not conforms({"params_and_qregs": ["a"]}, parse("CustomGate"))
    assert conforms(None, parse("SubgraphInfo | None")) and not conforms(True, parse("int"))
