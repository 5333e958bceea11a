"""The types the stubs state beyond the modules' own run-time annotations.

The extension modules carry few annotations, and those they carry are the
bare ones the package has always shown (`list`, `dict`, `np.ndarray`, a
`tuple[list, list, list]` that is really a tuple of a list and two sets).
`tools/stubgen.py` writes each stub from the module and then applies this
table, which says what a type checker should hold a caller to: the element
types, the record shapes, the return values.  Where a function accepts more
than it should be given (`optimize_level=True` runs level 1), the table names
what a user should write.

Keys are dotted paths below `vexal.circuit`:

    "module.name": "type"                 a module's data table
    "module.function": {param: type, "return": type}
    "module.Class.method": {param: type, "return": type}
    "module.Class": {attribute: type}     instance attributes the stub declares,
                                          or the type of a descriptor the class has

Every key and parameter must name something the built module has;
`stubgen.py --check` fails on one that does not.  The names the types use
come from IMPORTS unless the module binds them itself.
"""

IMPORTS = {
    "Any": "from typing import Any",
    "Literal": "from typing import Literal",
    "Callable": "from collections.abc import Callable",
    "Iterable": "from collections.abc import Iterable",
    "Sequence": "from collections.abc import Sequence",
    "os": "import os",
    "np": "import numpy as np",
    "nx": "import networkx as nx",
    "NDArray": "from numpy.typing import NDArray",
    "Backend": "from vexal.circuit.backend import Backend",
    "QuantumCircuit": "from vexal.circuit.quantumcircuit import QuantumCircuit",
    **{
        name: f"from vexal.circuit._typing import {name}"
        for name in (
            "CircuitDag",
            "CouplingGraph",
            "CustomGate",
            "DagEdge",
            "DagNode",
            "GateRecord",
            "Matrix",
            "MergeResult",
            "MorvoInstruction",
            "ParsedCircuit",
            "RankedSubgraph",
            "Register",
            "RegisterMap",
            "SubgraphInfo",
        )
    },
}

_TABLE = "dict[str, str]"
_GATES = "list[GateRecord]"
_PARAMS = "dict[str, Any]"
_CRITERIA = "dict[str, str]"
_RANKING = "tuple[list[RankedSubgraph], list[RankedSubgraph]]"
_RUN = {"qc": "QuantumCircuit", "return": "QuantumCircuit"}
_MERGE = {"return": "MergeResult"}
_DRAWING = {"gates": _GATES, "params_value": _PARAMS}

_GATEWORK = {
    **{
        f"gatework.{kind}_gates_available": _TABLE
        for kind in (
            "one_qubit",
            "two_qubit",
            "three_qubit",
            "one_qubit_parameter",
            "two_qubit_parameter",
            "functional",
        )
    },
    "gatework.convert_gate_info_to_dag_info": {
        "qubits": "list[int]",
        "gates": _GATES,
        "return": "tuple[NDArray[np.object_], NDArray[np.object_]]",
    },
    "gatework.is_multiple_of_pi": {"n": "float"},
    "gatework.parse_openqasm2_regs": {"return": "tuple[list[Register], list[Register], str]"},
    "gatework.parse_openqasm2_custom_gates": {"return": "tuple[dict[str, CustomGate], str]"},
    "gatework.generate_reg_map": {"regs": "Sequence[Register]", "type": "str", "return": "RegisterMap"},
    "gatework.sparse_gate_params_qregs": {
        "line": "str",
        "return": "tuple[str, str | None, str] | tuple[None, None, None]",
    },
    "gatework.get_positions_list": {
        "gate": "str | None",
        "qregs_str": "str | None",
        "qreg_map": "RegisterMap",
        "creg_map": "RegisterMap",
        "return": "list[list[int]]",
    },
    "gatework.parse_openqasm2_to_gates": {"openqasm2_str": "str", "return": "ParsedCircuit"},
    "gatework.parse_openqasm2_to_gates_dump": {"openqasm2_str": "str", "return": "ParsedCircuit"},
    "gatework.parse_morvo_to_gates": {"morvo": "list[MorvoInstruction]", "return": "ParsedCircuit"},
    "gatework.initialize_lines": {"gates": _GATES, "return": "tuple[list[str], list[list[str]]]"},
    "gatework.generate_gates_layerd": {**_DRAWING, "return": "tuple[list[list[str]], list[int]]"},
    "gatework.format_gates_layerd": {**_DRAWING, "return": "tuple[list[list[str]], list[int]]"},
    "gatework.add_gates_to_lines": {**_DRAWING, "return": "tuple[list[str], list[int]]"},
}

_DAG = {
    "dag.draw_dag": {"dag": "CircuitDag", "output": "str | os.PathLike[str]", "return": "None"},
    "dag.qc2dag": {"qc": "QuantumCircuit", "return": "CircuitDag"},
    "dag.dag2qc": {"dag": "CircuitDag", "return": "QuantumCircuit"},
    "dag.get_qcgraph_edges": {"gates": "Iterable[GateRecord]", "return": "list[tuple[int, int]]"},
    "dag.qc2graph": {"qc": "QuantumCircuit", "return": "nx.Graph[int]"},
    "dag.split_qubits": {"qc": "QuantumCircuit", "return": "list[list[int]]"},
    "dag.draw_graph": {"G": "nx.Graph[Any]", "return": "None"},
}

_KEYSTAGE = {
    "keystage.TranspilerPass.run": _RUN,
}

_MATRIX = {
    **{
        f"matrix.{name}": "Matrix"
        for name in (
            "ket0 ket1 id_mat x_mat y_mat z_mat h_mat s_mat sdg_mat t_mat tdg_mat sx_mat sxdg_mat swap_mat "
            "iswap_mat cx_mat xc_mat cy_mat yc_mat cz_mat ccz_mat ccx_mat cxc_mat cswap_mat swapc_mat"
        ).split()
    },
    "matrix.ketn0": {"return": "Matrix"},
    "matrix.ketn1": {"return": "Matrix"},
    "matrix.r_mat": {"theta": "float", "phi": "float", "return": "Matrix"},
    **{f"matrix.{name}_mat": {"return": "Matrix"} for name in "rx ry rz p u u1 u2 rxx ryy rzz cp".split()},
    "matrix.gate_matrix_dict": "dict[str, Matrix | Callable[..., Matrix]]",
}

_DECOMPOSE = {
    **{f"decompose.{name}2u": {"return": "GateRecord"} for name in ("h", "x", "sdg", "s", "rx", "ry", "rz")},
    "decompose.u_dot_u": {"u_info1": "GateRecord", "u_info2": "GateRecord", "return": "GateRecord"},
    **{
        f"decompose.convert_{name}_to_iswap": {
            "control_qubit": "int",
            "target_qubit": "int",
            "return": _GATES,
        }
        for name in ("cx", "cz")
    },
    **{
        f"decompose.{name}_decompose": {"return": _GATES}
        for name in "cz cx cy swap iswap rxx ryy rzz cp ccx cswap ccz".split()
    },
    "decompose.ccx_decompose_mute_phase": {"return": _GATES},
    "decompose.ThreeQubitGateDecompose.run": _RUN,
}

_LAYOUT = {
    "layout.Layout": {
        "priority_qubits": "list[list[int]]",
        "graph": "CouplingGraph",
        "ncore": "int",
        "fidelity_mean_threshold": "float",
        "edge_fidelitys": "dict[tuple[int, int], float]",
        "algorithm_switch_threshold": "int",
        "source_graph": "CouplingGraph",
    },
    "layout.Layout.get_one_node_subgraph": {"return": "list[tuple[int, ...]]"},
    "layout.Layout.collect_all_subgraph_in_parallel": {"nqubits": "int", "return": "list[tuple[int, ...]]"},
    "layout.Layout.get_one_subgraph_info": {
        "nodes": "tuple[int, ...] | list[int]",
        "return": "SubgraphInfo | None",
    },
    "layout.Layout.collect_all_subgraph_info_in_parallel": {"return": "list[SubgraphInfo | None]"},
    "layout.Layout.select_subgraph_by_topology": {"return": "None"},
    "layout.Layout.classify_all_subgraph_according_topology": {"return": _RANKING},
    "layout.Layout.sort_subgraph_according_mean_fidelity": {"return": _RANKING},
    "layout.Layout.sort_subgraph_according_var_fidelity": {"return": _RANKING},
    "layout.Layout.select_one_qubit_from_backend": {"return": "list[int]"},
    "layout.Layout.select_few_qubits_from_backend": {"return": "list[int]"},
    "layout.Layout.select_much_qubits_from_backend": {"nqubits": "int", "return": "list[int]"},
    "layout.Layout.select_qubits_by_local_algorithm": {
        "nqubits": "int",
        "select_criteria": _CRITERIA,
        "return": "list[int]",
    },
    "layout.Layout.select_layout": {
        "qc": "QuantumCircuit",
        "target_qubits": "list[int]",
        "select_criteria": _CRITERIA,
        "return": "CouplingGraph",
    },
}

_ROUTING = {
    "routing.extract_qubits": {"return": "list[int]"},
    "routing.update_v2p_and_p2v_mapping": {
        "v2p": "dict[int, int]",
        "swap_gate_info": "GateRecord",
        "return": "tuple[dict[int, int], dict[int, int]]",
    },
    "routing.SabreRouting": {
        "dag": "CircuitDag",
        "coupling_graph": "CouplingGraph",
        "physical_qubits": "list[int]",
        "initial_mapping": "Literal['random', 'trivial'] | list[int]",
        "do_random_choice": "bool",
        "iterations": "int",
        "heuristic": "Literal['basic', 'lookahead', 'basic_decay', 'lookahead_decay']",
        "max_extended_set_weight": "float",
        "v2p": "dict[int, int]",
        "p2v": "dict[int, int]",
    },
    "routing.SabreRouting.__init__": {
        "subgraph": "CouplingGraph",
        "initial_mapping": "Literal['random', 'trivial'] | list[int]",
    },
    "routing.SabreRouting.run": _RUN,
}

_PASSES = {
    "optimize.GateCompressor": {"dag": "CircuitDag", "compressible_gates": "list[str]"},
    "optimize.GateCompressor.remove_identity_gates": {"return": "QuantumCircuit"},
    "optimize.GateCompressor.is_adjacent_gates": {"return": "bool"},
    "optimize.GateCompressor.has_adjacent_gates": {"return": "bool"},
    **{
        f"optimize.GateCompressor.compress_adjacent_{kind}_gates": _MERGE
        for kind in (
            "single_qubit",
            "single_parameter_qubit",
            "two_qubit",
            "two_qubit_parameter",
            "three_qubit",
        )
    },
    "optimize.GateCompressor.run_compress_once": {"return": "MergeResult | None"},
    "optimize.GateCompressor.idx": {"return": "int"},
    "optimize.GateCompressor.run": _RUN,
    "schedule.DynamicalDecoupling": {"t1g": "float", "t2g": "float"},
    "schedule.DynamicalDecoupling.__init__": {"t1g": "float", "t2g": "float"},
    "schedule.DynamicalDecoupling.counter": {"return": "int"},
    "schedule.DynamicalDecoupling.run": _RUN,
    "translate.TranslateToBasisGates": {
        "convert_single_qubit_gate_to_u": "bool",
        "two_qubit_gate_basis": "Literal['cz', 'cx', 'iswap']",
    },
    "transpiler.Transpiler": {
        "chip_backend": "Backend | None",
        "two_qubit_gate_basis": "str",
        "convert_single_qubit_gate_to_u": "bool",
    },
    "transpiler.Transpiler.run": {
        "qc": "QuantumCircuit | str | list[MorvoInstruction]",
        "target_qubits": "list[int]",
        "optimize_level": "int",
        "niter": "int",
        "use_dd": "bool",
        "return": "QuantumCircuit",
    },
}

TYPES = {**_GATEWORK, **_DAG, **_KEYSTAGE, **_MATRIX, **_DECOMPOSE, **_LAYOUT, **_ROUTING, **_PASSES}
