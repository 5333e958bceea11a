"""Names for the shapes of the data the package passes around, for type checkers.

The stubs of the extension modules and the annotations of the Python modules
use them; code may use them in its own annotations.  Nothing here is checked
at run time: a gate record, for example, is any tuple to the interpreter.
"""

from collections.abc import Sequence
from typing import Any, Literal, TypeAlias, TypedDict

import networkx as nx
import numpy as np
from numpy.typing import NDArray

__all__ = [
    "GateRecord",
    "MorvoInstruction",
    "ParsedCircuit",
    "Register",
    "RegisterMap",
    "CustomGate",
    "Matrix",
    "CircuitDag",
    "CouplingGraph",
    "DagNode",
    "DagEdge",
    "MergeResult",
    "SubgraphInfo",
    "RankedSubgraph",
    "BackendOptions",
]

# One gate of a circuit's gate list: the gate name, then its angles, then its
# qubits, e.g. ("cx", 0, 1), ("rz", 0.5, 2), ("u", theta, phi, lamda, 0),
# ("barrier", (0, 1)), ("measure", [0], [0]).  An angle is a number or the
# name of a circuit parameter.
GateRecord: TypeAlias = tuple[Any, ...]

# One instruction of a morvo list: the gate (a name such as "H", or a tuple of
# the name and its parameters such as ("Rx", 0.5)), then the qubit name(s),
# e.g. ("Cnot", ("Q0", "Q1")).
MorvoInstruction: TypeAlias = tuple[Any, ...]

# What the program readers return: the gate list, the qubits used and the
# classical bits used.
ParsedCircuit: TypeAlias = tuple[list[GateRecord], set[int], set[int]]

# An OpenQASM register declaration (name, size), and the map from register
# name and index within it to the merged index.
Register: TypeAlias = tuple[str, int]
RegisterMap: TypeAlias = dict[str, dict[int, int]]


class CustomGate(TypedDict):
    """A gate defined in an OpenQASM program: its formal parameters followed by
    its formal qubits, and its body instructions (name, parameter texts, operands)."""

    params_and_qregs: list[str]
    definition: list[tuple[str, ...]]


# A gate's unitary, or a state vector.
Matrix: TypeAlias = NDArray[np.complex128]

# A circuit DAG (nodes are gate-node names such as "cx_3_[0, 1]") and a
# coupling graph of physical qubits.  networkx's classes take no type
# arguments at run time, hence the quotes.
CircuitDag: TypeAlias = "nx.DiGraph[str]"
CouplingGraph: TypeAlias = "nx.Graph[int]"

# A DAG node (name, attributes) and edge (source, target, attributes) as the
# gate compressor's merges list them.
DagNode: TypeAlias = tuple[str, dict[str, Any]]
DagEdge: TypeAlias = tuple[str, str, dict[str, Any]]
# One merge of the gate compressor: nodes removed, nodes added, edges added.
MergeResult: TypeAlias = tuple[list[str], list[DagNode], list[DagEdge]]

# Layout's record of a candidate qubit set: its qubits (in path order for a
# linear set), its topology ("linear", "circular" or "nonlinear"), and the
# mean and variance of its coupler fidelities.
SubgraphInfo: TypeAlias = tuple[list[int] | tuple[int, ...], str, np.float64, np.float64]
# A candidate in layout's ranking tables: qubits, mean and variance.
RankedSubgraph: TypeAlias = tuple[list[int] | tuple[int, ...], np.float64, np.float64]


class BackendOptions(TypedDict, total=False):
    """The keyword arguments `Backend`'s builders (`line`, `grid`, `heavy_hex`)
    pass on to the constructor."""

    two_qubit_gate_basis: Literal["cz", "cx", "iswap"]
    one_qubit_gate_length: float
    two_qubit_gate_length: float
    priority_qubits: Sequence[Sequence[int]] | None
    name: str
