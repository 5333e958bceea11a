"""The circuit class of vexal.circuit.

A circuit is a flat list of gate records (tuples: gate name, parameters,
qubits) over integer qubit indices, plus its size and the values of its
symbolic parameters.  Circuits are read from OpenQASM 2.0 text or from a
morvo instruction list with the parsers of vexal.circuit.gatework.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any, Self

from vexal.circuit import gatework
from vexal.circuit.gatework import (
    one_qubit_gates_available,
    one_qubit_parameter_gates_available,
    three_qubit_gates_available,
    two_qubit_gates_available,
    two_qubit_parameter_gates_available,
)
from vexal.circuit.utils import checked_index

if TYPE_CHECKING:
    from collections.abc import Iterable

    from vexal.circuit._typing import GateRecord, MorvoInstruction, ParsedCircuit

__all__ = [
    "QuantumCircuit",
    "one_qubit_gates_available",
    "two_qubit_gates_available",
    "three_qubit_gates_available",
    "one_qubit_parameter_gates_available",
    "two_qubit_parameter_gates_available",
]


def _record_wires(record: object) -> tuple[tuple[Any, ...], tuple[Any, ...]]:
    """The qubit indices of one gate record, and its classical bits, as the
    package's one table of record shapes reads them."""
    if not isinstance(record, tuple) or not record:
        raise ValueError(f"malformed gate record {record!r}")
    try:
        wires: tuple[tuple[Any, ...], tuple[Any, ...]] = gatework._record_wires(record)  # type: ignore[attr-defined]
        return wires
    except ValueError:  # a name of no shape, or too few elements for its shape
        raise ValueError(f"malformed gate record {record!r}") from None


def _max_index(values: Iterable[Any], what: str) -> int:
    top = -1
    for v in values:
        top = max(top, checked_index(v, f"{what} index"))
    return top


_OWN_QASM_READER = gatework.parse_openqasm2_to_gates
_OWN_MORVO_READER = gatework.parse_morvo_to_gates
_SCALARS = frozenset({int, float, complex, str, bool, type(None)})


def _barriers_trimmed(gates: list[GateRecord], used: set[int]) -> list[GateRecord]:
    """The morvo reader's gate list with each barrier cut to the qubits some
    gate uses, each named once, in the order written; a barrier left without
    qubits is dropped.  The passes place and route the used qubits only."""
    out: list[GateRecord] = []
    for g in gates:
        if g[0] == "barrier":
            kept = tuple(dict.fromkeys(q for q in g[1] if q in used))
            if kept:
                out.append(("barrier", kept))
        else:
            out.append(g)
    return out


class QuantumCircuit:
    """A quantum circuit: `nqubits`, `ncbits`, the list `qubits` of the qubit
    indices in use, the gate list `gates` and the parameter values
    `params_value`."""

    def __init__(self, nqubits: int = 0, ncbits: int = 0) -> None:
        self.nqubits = checked_index(nqubits, "nqubits")
        self.ncbits = checked_index(ncbits, "ncbits")
        self.qubits: list[int] = []
        self.gates: list[GateRecord] = []
        self.params_value: dict[str, Any] = {}

    def deepcopy(self) -> Self:
        """An independent copy of the circuit."""
        gates = self.__dict__.get("gates")
        if type(gates) is not list:
            return copy.deepcopy(self)
        # A tuple of immutable scalars is its own deep copy, so the common
        # record is shared rather than walked; anything else (nested or
        # mutable parts) goes through copy.deepcopy with one memo, which
        # keeps aliasing between records as one copy.deepcopy of the whole
        # circuit would.
        memo: dict[int, Any] = {}
        new_gates: list[GateRecord] = []
        append = new_gates.append
        for g in gates:
            if type(g) is tuple and _SCALARS.issuperset(map(type, g)):
                append(g)
            else:
                append(copy.deepcopy(g, memo))
        memo[id(gates)] = new_gates
        return copy.deepcopy(self, memo)

    def _fill(self, result: ParsedCircuit, own_reader: bool = False) -> Self:
        try:
            gates, qubits_used, cbits_used = result
        except (TypeError, ValueError):
            raise ValueError("parser returned a malformed result") from None
        gates = list(gates)
        top_q = _max_index(qubits_used, "qubit")
        top_c = _max_index(cbits_used, "classical bit")
        # The package's OpenQASM reader checks every record and lists every
        # qubit and bit its records use (barriers keep only qubits that gates
        # use); records of any other parser are checked here.
        if not own_reader:
            for g in gates:
                wires, cbits = _record_wires(g)
                top_q = max(top_q, _max_index(wires, "qubit"))
                top_c = max(top_c, _max_index(cbits, "classical bit"))
        # everything is checked before the circuit changes
        self.gates = gates
        self.qubits = sorted(qubits_used)
        self.nqubits = top_q + 1
        self.ncbits = top_c + 1
        self.params_value = {}
        return self

    def from_openqasm2(self, openqasm2_str: str) -> Self:
        """Read an OpenQASM 2.0 program into this circuit; returns the circuit."""
        parse = gatework.parse_openqasm2_to_gates
        return self._fill(parse(openqasm2_str), parse is _OWN_QASM_READER)

    def from_morvo(self, morvo: list[MorvoInstruction]) -> Self:
        """Read a morvo instruction list into this circuit, each barrier cut
        to the qubits the gates use; returns the circuit."""
        parse = gatework.parse_morvo_to_gates
        result = parse(morvo)
        if parse is _OWN_MORVO_READER:
            gates, qubits_used, cbits_used = result
            result = (_barriers_trimmed(gates, qubits_used), qubits_used, cbits_used)
        return self._fill(result)

    def __repr__(self) -> str:
        return (
            f"QuantumCircuit(nqubits={self.nqubits}, ncbits={self.ncbits}, "
            f"qubits={self.qubits}, gates={len(self.gates)})"
        )
