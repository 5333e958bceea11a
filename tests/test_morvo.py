"""morvo instruction lists: parse_morvo_to_gates and QuantumCircuit.from_morvo."""

import itertools
import random
import re
import time
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import networkx as nx
import numpy as np
import oracle
import pytest
from helpers import interrupt_after, quiet, routing_table

from vexal.circuit import gatework as gw
from vexal.circuit.backend import Backend
from vexal.circuit.quantumcircuit import QuantumCircuit
from vexal.circuit.transpiler import Transpiler

PREFIX = (
    "Sorry, an unrecognized morvo syntax was detected by vexalcircuit. Please contact the developer for assistance. "
)


EVERY_FORM = [
    ("X", "Q0"),
    ("Y", "Q1"),
    ("Z", "Q0"),
    ("S", "Q0"),
    ("T", "Q0"),
    ("H", "Q0"),
    ("I", "Q2"),
    ("-S", "Q0"),
    ("-T", "Q0"),
    ("Z/2", "Q0"),
    ("-Z/2", "Q0"),
    ("X/2", "Q0"),
    ("-X/2", "Q0"),
    ("Y/2", "Q0"),
    ("-Y/2", "Q0"),
    (("u3", 0.1, 0.2, 0.3), "Q0"),
    (("U", 0.1, 0.2, 0.3), "Q0"),
    (("u1", 0.4), "Q0"),
    (("u2", 0.1, 0.2), "Q0"),
    (("R", 0.5), "Q1"),
    ("Cnot", ("Q0", "Q1")),
    ("CX", ["Q1", "Q0"]),
    ("CY", ("Q0", "Q1")),
    ("CZ", ("Q0", "Q1")),
    ("SWAP", ("Q0", "Q1")),
    ("iSWAP", ("Q0", "Q1")),
    ("CCZ", ("Q0", "Q1", "Q2")),
    ("CCX", ("Q0", "Q1", "Q2")),
    ("CSWAP", ("Q0", "Q1", "Q2")),
    (("Rx", 0.1), "Q0"),
    (("Ry", 0.2), "Q0"),
    (("Rz", 0.3), "Q0"),
    (("P", 0.4), "Q0"),
    ("Reset", "Q3"),
    ("Barrier", ["Q0", "Q7"]),
    (("Delay", 1e-07), "Q2"),
    (("Measure", 1), "Q12"),
]


def test_every_form():
    gates, qubits, cbits = gw.parse_morvo_to_gates(EVERY_FORM)
    h = np.pi / 2
    assert gates == [
        ("x", 0),
        ("y", 1),
        ("z", 0),
        ("s", 0),
        ("t", 0),
        ("h", 0),
        ("id", 2),
        ("sdg", 0),
        ("tdg", 0),
        ("s", 0),
        ("sdg", 0),
        ("rx", h, 0),
        ("rx", -h, 0),
        ("ry", h, 0),
        ("ry", -h, 0),
        ("u", 0.1, 0.2, 0.3, 0),
        ("u", 0.1, 0.2, 0.3, 0),
        ("p", 0.4, 0),
        ("u", h, 0.1, 0.2, 0),
        ("r", h, 0.5, 1),
        ("cx", 0, 1),
        ("cx", 1, 0),
        ("cy", 0, 1),
        ("cz", 0, 1),
        ("swap", 0, 1),
        ("iswap", 0, 1),
        ("ccz", 0, 1, 2),
        ("ccx", 0, 1, 2),
        ("cswap", 0, 1, 2),
        ("rx", 0.1, 0),
        ("ry", 0.2, 0),
        ("rz", 0.3, 0),
        ("p", 0.4, 0),
        ("reset", 3),
        ("barrier", (0, 7)),
        ("delay", 1e-07, (2,)),
        ("measure", [12], [1]),
    ]
    assert gates[11][1] == 1.5707963267948966
    assert qubits == {0, 1, 2, 3, 12} and cbits == {1}  # barrier qubits are not counted


def test_readme_table_of_morvo_words():
    """Each row of the README's table of morvo words gives the records it
    shows, and the table names every word and form of EVERY_FORM."""
    readme = (Path(__file__).parents[1] / "README.md").read_text()
    table = readme[readme.index("| word or form | qubits | record |") :].split("\n\n")[0]
    values = {"q": 5, "q0": 5, "q1": 2, "q2": 7, "c": 3, "seconds": 2e-8, "pi": np.pi}
    values |= {"angle": 0.25, "theta": 0.5, "phi": 0.75, "lam": 1.25}

    def value(text):
        return eval(re.sub(r"\blambda\b", "lam", text.replace("...", "q2")), {}, values)

    words = set()
    for row in table.splitlines()[2:]:
        forms, nqubits, records = (cell.strip() for cell in row.strip("|").split("|"))
        forms, records = re.findall(r"`([^`]*)`", forms), re.findall(r"`([^`]*)`", records)
        where = "Q5" if nqubits == "1" else ("Q5", "Q2", "Q7")[: 3 if nqubits == "any" else int(nqubits)]
        assert len(records) in (1, len(forms)), row
        for form, record in zip(forms, records * len(forms) if len(records) == 1 else records):
            gate = value(form)
            words.add(gate if isinstance(gate, str) else gate[0])
            assert gw.parse_morvo_to_gates([(gate, where)])[0] == [value(record)], row
    assert words == {g if isinstance(g, str) else g[0] for g, _ in EVERY_FORM}


def test_small_examples():
    assert gw.parse_morvo_to_gates([("X", "Q0"), ("Cnot", ("Q0", "Q1")), (("Measure", 0), "Q1")]) == (
        [("x", 0), ("cx", 0, 1), ("measure", [1], [0])],
        {0, 1},
        {0},
    )
    assert gw.parse_morvo_to_gates([("Barrier", ["Q0", "Q2"])]) == ([("barrier", (0, 2))], set(), set())
    assert gw.parse_morvo_to_gates([]) == ([], set(), set())
    assert gw.parse_morvo_to_gates([("X", "Q07")])[0] == [("x", 7)]
    # angles are taken unchanged, names included; a barrier may name a qubit twice
    assert gw.parse_morvo_to_gates([(("Rz", "theta"), "Q0")])[0] == [("rz", "theta", 0)]
    assert gw.parse_morvo_to_gates([("Barrier", ("Q1", "Q1"))])[0] == [("barrier", (1, 1))]
    # the largest indices a circuit holds
    big = 2**63 - 2
    assert gw.parse_morvo_to_gates([(("Measure", big), f"Q{big}")]) == ([("measure", [big], [big])], {big}, {big})
    # numpy arrays serve as sequences, as tuples and lists do
    assert gw.parse_morvo_to_gates([np.array(["H", "Q0"]), ("CZ", np.array(["Q0", "Q1"]))])[0] == [
        ("h", 0),
        ("cz", 0, 1),
    ]


@pytest.mark.parametrize(
    "morvo, tail",
    [
        ([("x", "Q0")], "x"),
        ([("Foo", "Q0")], "F"),
        ([("Rx", "Q0")], "R"),  # a parameter gate written without its tuple
        ([(("Cnot",), ("Q0", "Q1"))], "Cnot"),
        ([(("Bar", 1), "Q0")], "Bar"),
        ([("Delay", "Q0")], "D"),
        ([("", "Q0")], ""),
    ],
)
def test_unrecognized(morvo, tail):
    where = f", in instruction 1 of the morvo list: {morvo[0]!r}"
    with pytest.raises(ValueError, match=re.escape(PREFIX + tail + where) + "$"):
        gw.parse_morvo_to_gates([("X", "Q0")] + morvo)


def test_malformed_input_raises():
    with pytest.raises(TypeError):
        gw.parse_morvo_to_gates((("X", "Q0"),))
    with pytest.raises(TypeError):
        gw.parse_morvo_to_gates(None)


INSTRUCTION = "a morvo instruction is a tuple or list (gate, qubits) such as ('H', 'Q0')"
TWO_PARTS = "a morvo instruction holds a gate and its qubits, such as ('H', 'Q0')"
ONLY_TWO = "a morvo instruction holds a gate and its qubits and nothing else, such as ('H', 'Q0'); this one has 3"
GATE = "a morvo gate is a name such as 'H' or a tuple (name, parameters...) such as ('Rx', 0.5), got "
BARRIER = "morvo gate Barrier takes a sequence of qubit names such as ['Q0', 'Q1'], got "


@pytest.mark.parametrize(
    "instruction, exc, message",
    [
        ((), ValueError, TWO_PARTS),
        (("X",), ValueError, TWO_PARTS),
        (
            [
                "",
            ],
            ValueError,
            TWO_PARTS,
        ),
        (5, TypeError, INSTRUCTION),
        (None, TypeError, INSTRUCTION),
        ("HQ0", TypeError, INSTRUCTION),
        ({0: "H", 1: "Q0"}, TypeError, INSTRUCTION),
        # a mapping reads its items by key, whatever protocol it offers
        (nx.Graph([(0, 1)]), TypeError, INSTRUCTION),
        (np.array("H"), TypeError, INSTRUCTION),  # an array of no dimension has no parts
        # nothing after the qubits
        (("H", "Q0", "Q2"), ValueError, ONLY_TWO),
        ((("Measure", 0), "Q0", "junk"), ValueError, ONLY_TWO),
        (("CX", ("Q0", "Q1"), None), ValueError, ONLY_TWO),
        # unknown gates: the reader's own text, then where
        (("cnot", ("Q0", "Q1")), ValueError, PREFIX + "c, in"),
        (((1.5,), "Q0"), ValueError, PREFIX + "1.5, in"),
        # a measure's classical bit
        ((("Measure", -1), "Q0"), ValueError, "classical bit index must be non-negative, got -1"),
        ((("Measure", True), "Q0"), TypeError, "classical bit index must be an integer, got True"),
        ((("Measure", 1.0), "Q0"), TypeError, "classical bit index must be an integer, got 1.0"),
        ((("Measure", "c0"), "Q0"), TypeError, "classical bit index must be an integer, got 'c0'"),
        ((("Measure", 2**63 - 1), "Q0"), ValueError, "classical bit index must be at most 9223372036854775806"),
        # an index no circuit can hold
        (("X", "Q9223372036854775807"), ValueError, "the qubit index of 'Q9223372036854775807' is too large"),
        (((), "Q0"), ValueError, "a morvo gate written as a tuple starts with its name, such as ('Rx', 0.5), got ()"),
        ((5, "Q0"), TypeError, GATE + "5"),
        ((None, "Q0"), TypeError, GATE + "None"),
        (("Barrier", None), TypeError, BARRIER + "None"),
        (("Barrier", 7), TypeError, BARRIER + "7"),
        (("Barrier", "Q1"), ValueError, BARRIER + "'Q1'"),
        (("CX", None), TypeError, "morvo gate CX takes a sequence of 2 qubit names, got None"),
        (("CX", {"Q0", "Q1"}), TypeError, "morvo gate CX takes a sequence of 2 qubit names, got {"),
        (("X", "Q" + "9" * 5000), ValueError, "the qubit index of 'Q999"),
    ],
)
def test_malformed_instructions_are_named_with_their_position(instruction, exc, message):
    """What is wrong, then where: the instruction's position and what it holds."""
    with pytest.raises(exc) as e:
        gw.parse_morvo_to_gates([("H", "Q0"), ("X", "Q1"), instruction])
    text = str(e.value)
    assert text.startswith(message), text
    where = ", in instruction 2 of the morvo list: "
    assert where in text and text.endswith(repr(instruction)[:200] + ("..." if len(repr(instruction)) > 200 else ""))


@pytest.mark.parametrize(
    "instruction, message",
    [
        # qubit names: Q and a decimal index, nothing else
        (("X", "Q1Q2"), "Q followed by a decimal index, such as 'Q0', got 'Q1Q2'"),
        (("X", "Q 1_0"), "got 'Q 1_0'"),
        (("X", "qubit Q 5"), "got 'qubit Q 5'"),
        (("X", "Q"), "got 'Q'"),
        (("X", "Q-1"), "got 'Q-1'"),
        (("X", "0"), "got '0'"),
        # as many qubits and parameters as the gate takes
        (("CX", ("Q0",)), "CX takes a sequence of 2 qubit names"),
        (("CX", ("Q0", "Q1", "Q2")), "CX takes a sequence of 2 qubit names"),
        (("CX", "Q0Q1"), "CX takes a sequence of 2 qubit names"),
        ((("u3", 0.1), "Q0"), "u3 takes 3 parameter(s), got 1"),
        ((("Rx", 0.1, 0.2), "Q0"), "Rx takes 1 parameter(s), got 2"),
        # no qubit twice in one gate
        (("CZ", ("Q3", "Q3")), "morvo gate CZ uses qubit 3 more than once"),
        (("CCX", ("Q0", "Q1", "Q0")), "morvo gate CCX uses qubit 0 more than once"),
        # numbers that are not finite
        ((("Rz", float("inf")), "Q0"), "Rz: parameter inf is not a finite number"),
        ((("u3", 0.1, float("nan"), 0.2), "Q0"), "u3: parameter nan is not a finite number"),
        ((("Delay", np.float32("inf")), "Q0"), "is not a finite number"),
        ((("Delay", -1e-07), "Q0"), "morvo gate Delay: duration -1e-07 is negative"),
        ((("Delay", -3), "Q0"), "morvo gate Delay: duration -3 is negative"),
    ],
)
def test_junk_is_refused(instruction, message):
    with pytest.raises(ValueError, match=re.escape(message) + ".*, in instruction 1 of the morvo list: "):
        gw.parse_morvo_to_gates([("H", "Q0"), instruction])


def test_parameters_of_other_types():
    for instruction, message in [
        ((("Rx", None), "Q0"), "morvo gate Rx: parameter None is not a number or a parameter name"),
        ((("P", complex(1, float("inf"))), "Q0"), "morvo gate P: parameter (1+infj) is not a number or a parameter"),
        ((("u3", 0.1, [0.2], 0.3), "Q0"), "morvo gate u3: parameter [0.2] is not a number or a parameter name"),
        ((("Delay", "t"), "Q0"), "morvo gate Delay: parameter 't' is not a number of seconds"),
    ]:
        with pytest.raises(TypeError, match=re.escape(message)):
            gw.parse_morvo_to_gates([instruction])
    # numbers of any real type, and parameter names for angles
    gates, _, _ = gw.parse_morvo_to_gates([(("Rz", np.float32(0.5)), "Q0"), (("Delay", 0), "Q1"), (("P", "a"), "Q2")])
    assert gates == [("rz", np.float32(0.5), 0), ("delay", 0, (1,)), ("p", "a", 2)]


class NoFloat:
    def __float__(self):
        raise ValueError("no float")

    def __repr__(self):
        return "NoFloat()"


# angle slots: (gate, place of the angle among its parameters)
ANGLE_SLOTS = [("Rx", 0), ("Ry", 0), ("Rz", 0), ("P", 0), ("u1", 0), ("u2", 1), ("u3", 2), ("U", 0), ("R", 0)]
ARRAYS = [np.array([0.5, 0.7]), np.array([0.5]), np.array([[2]]), np.array([], dtype=float)]
NOT_NUMBERS = [*ARRAYS, [0.5], Decimal("0.5"), 1j, NoFloat(), np.array("x")]
BOOLS = [True, np.True_, np.array(False)]
NUMBERS = [np.float32(0.5), np.int64(2), np.array(0.25), np.array(3), Fraction(1, 3)]  # kept as given


def test_a_number_where_a_number_belongs():
    """Each parameter slot takes a real number: a numpy scalar or a 0-d array
    is one, an array of values (of any size), a list, a Decimal, a complex
    number or an object without a float value is none. A bool is no duration
    and no classical bit; as an angle it is the number it is, as the records
    and the matrix functions take it. Each refusal names the instruction and
    leaves a circuit as it was."""

    def shown(o):  # an object as a message shows it, cut short when long
        return repr(o) if len(repr(o)) <= 200 else repr(o)[:200] + "..."

    def instruction(gate, place, value):
        params = [0.1] * {"u2": 2, "u3": 3, "U": 3}.get(gate, 1)
        params[place] = value
        return ((gate, *params), "Q1")

    slots = [(g, p, "a number or a parameter name") for g, p in ANGLE_SLOTS] + [("Delay", 0, "a number of seconds")]
    cases = [
        (g, p, v, TypeError, f"morvo gate {g}: parameter {v!r} is not {what}")
        for g, p, what in slots
        for v in NOT_NUMBERS
    ]
    cases += [
        ("Delay", 0, v, TypeError, f"morvo gate Delay: parameter {v!r} is not a number of seconds (a bool is not one)")
        for v in BOOLS
    ]
    cases += [
        (g, p, v, ValueError, f"morvo gate {g}: parameter {shown(v)} is not a finite number (it overflows a float)")
        for g, p in [("Rz", 0), ("u3", 1), ("Delay", 0)]
        for v in (10**400, Fraction(10**400, 3))
    ]
    bit = "classical bit index must be an integer, got "
    cases += [("Measure", 0, v, TypeError, bit + repr(v)) for v in [*ARRAYS, np.array(0.5), np.array(2.0), *BOOLS]]
    for gate, place, value, exc, message in cases:
        ins = instruction(gate, place, value)
        qc = QuantumCircuit().from_morvo([("H", "Q0")])
        with pytest.raises(exc) as refused:
            qc.from_morvo([("X", "Q2"), ins])
        assert str(refused.value) == f"{message}, in instruction 1 of the morvo list: {shown(ins)}", (
            ins,
            refused.value,
        )
        assert (qc.gates, qc.nqubits) == ([("h", 0)], 1)
    # numbers are kept as given, bools among angles; a 0-d array's classical bit is its element
    for gate, place in [*ANGLE_SLOTS, ("Delay", 0)]:
        for value in NUMBERS + BOOLS * (gate != "Delay"):
            record = gw.parse_morvo_to_gates([instruction(gate, place, value)])[0][0]
            assert any(v is value for v in record), (gate, value, record)
    for value, kept in [(np.int64(3), np.int64(3)), (np.array(3), 3), (np.array(2**40, dtype=np.uint64), 2**40)]:
        gates, _, cbits = gw.parse_morvo_to_gates([(("Measure", value), "Q0")])
        assert gates[0][2] == [kept] and cbits == {kept} and not isinstance(gates[0][2][0], np.ndarray)


def test_cu_is_refused():
    """No gate table holds a controlled-U of one angle, so no pass could read
    a record of it: the reader refuses it at once."""
    message = "morvo gate CU is not supported: the package has no controlled-U gate of one angle to read it as"
    for where in (("Q0", "Q1"), ("Q2", "Q2"), "Q0"):
        with pytest.raises(ValueError, match=re.escape(message)):
            gw.parse_morvo_to_gates([("H", "Q0"), (("CU", 0.7), where)])


def test_qubit_names_of_other_types():
    with pytest.raises(TypeError, match="a morvo qubit name is a str"):
        gw.parse_morvo_to_gates([("X", 3)])
    with pytest.raises(TypeError, match="a morvo qubit name is a str"):
        gw.parse_morvo_to_gates([("X", ["Q0"])])


def test_quantum_circuit_from_morvo():
    qc = QuantumCircuit().from_morvo([("H", "Q1"), ("CZ", ("Q1", "Q3")), (("Measure", 0), "Q3")])
    assert qc.gates == [("h", 1), ("cz", 1, 3), ("measure", [3], [0])]
    assert qc.qubits == [1, 3] and qc.nqubits == 4 and qc.ncbits == 1


def test_fuzzed_instructions_are_refused_by_position():
    """Random nesting of the pieces of instructions: each is read, or refused
    with a ValueError or TypeError naming it and where it stands, leaving the
    circuit as it was."""
    rng = random.Random(5)
    names = ["H", "Cnot", "CCX", "Barrier", "Reset", "Rx", "u3", "u2", "Measure", "Delay", "CU", "X/2", "cnot", ""]
    atoms = [None, 0, -1, 2**70, True, 0.5, float("nan"), -1e-7, 1j, "", "x", b"Q0", {}, {"Q0": 1}]
    atoms += names + ["Q0", "Q1", "Q2", "Q", "Q-1", "q0", "Q1Q2"]

    def value(depth):
        if depth > 3 or rng.random() < 0.4:
            return rng.choice(atoms)
        items = [value(depth + 1) for _ in range(rng.randrange(5))]
        if items and rng.random() < 0.3:
            items[0] = rng.choice(names)
        return tuple(items) if rng.random() < 0.5 else items

    read = 0
    for _ in range(3000):
        ins = value(0)
        if rng.random() < 0.5:  # mostly of the right outline
            params = [rng.choice(atoms) for _ in range(rng.randrange(4))]
            gate = rng.choice(names) if rng.random() < 0.6 else (rng.choice(names), *params)
            where = rng.choice(["Q1", ("Q1", "Q2"), ["Q1", "Q2", "Q3"], value(1)])
            ins = [gate, where] + [value(3)] * (rng.random() < 0.1)
        qc = QuantumCircuit()
        try:
            qc.from_morvo([("H", "Q0"), ins])
            read += 1
        except (ValueError, TypeError) as e:
            assert ", in instruction 1 of the morvo list: " in str(e), (ins, e)
            assert qc.gates == [] and qc.nqubits == 0
    assert read > 50  # some of each


def test_ctrl_c_stops_an_endless_barrier():
    """A barrier takes any iterable of names, so reading one looks for Ctrl-C."""
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt), interrupt_after(0.05):
        gw.parse_morvo_to_gates([("Barrier", itertools.repeat("Q0", 10**7))])  # about a second to read
    assert time.monotonic() - start < 0.5


def test_from_morvo_cuts_barriers_to_the_qubits_in_use():
    """The reader returns barriers as written; the circuit keeps of each the
    qubits some gate uses, each once, and drops one left empty, so that no
    pass meets a qubit its layout never placed."""
    morvo = [
        ("Barrier", ["Q4", "Q0"]),
        ("H", "Q0"),
        ("Barrier", ("Q5", "Q2", "Q0", "Q9", "Q2")),
        ("Cnot", ("Q0", "Q2")),
        ("Barrier", ["Q7"]),
        (("Measure", 3), "Q2"),
        ("Barrier", []),
    ]
    gates, qubits, cbits = gw.parse_morvo_to_gates(morvo)
    assert gates[2] == ("barrier", (5, 2, 0, 9, 2)) and len(gates) == 7
    qc = QuantumCircuit(20, 20).from_morvo(morvo)
    assert qc.gates == [
        ("barrier", (0,)),
        ("h", 0),
        ("barrier", (2, 0)),
        ("cx", 0, 2),
        ("measure", [2], [3]),
    ]
    # the size follows the qubits the gates use, not those only a barrier named
    assert (qc.qubits, qc.nqubits, qc.ncbits) == ([0, 2], 3, 4)
    only_barriers = QuantumCircuit().from_morvo([("Barrier", ["Q3"])])
    assert (only_barriers.gates, only_barriers.qubits, only_barriers.nqubits) == ([], [], 0)


# ---------------------------------------------------------------- the road

ONE_QUBIT = ["X", "Y", "Z", "S", "T", "H", "I", "-S", "-T", "Z/2", "-Z/2", "X/2", "-X/2", "Y/2", "-Y/2", "Reset"]
ANGLES = {"u3": 3, "U": 3, "u1": 1, "u2": 2, "R": 1, "Rx": 1, "Ry": 1, "Rz": 1, "P": 1}
TWO_QUBIT = ["Cnot", "CX", "CY", "CZ", "SWAP", "iSWAP"]
THREE_QUBIT = ["CCZ", "CCX", "CSWAP"]
USED = ["Q0", "Q3", "Q4", "Q9", "Q11"]  # indices beyond the chips' six qubits
UNUSED = ["Q2", "Q20"]


def every_form(rng, unitary):
    """Each form of the morvo table once, on qubits drawn from USED; without
    `unitary`, a reset and measures too."""
    out = []
    for gate in ONE_QUBIT + list(ANGLES) + ["Delay"] + TWO_QUBIT + THREE_QUBIT + ["Barrier"]:
        if gate == "Reset" and unitary:
            continue
        if gate in ANGLES:
            gate = (gate, *(rng.uniform(-4, 4) for _ in range(ANGLES[gate])))
        elif gate == "Delay":
            gate = (gate, rng.choice([0, 1e-7, 3e-8]))
        width = 3 if gate in THREE_QUBIT else 2 if gate in TWO_QUBIT else 1
        if gate == "Barrier":
            where = rng.sample(USED + UNUSED, 4) + [USED[0]]  # used, unused and repeated
        elif width == 1:
            where = rng.choice(USED)
        else:
            where = tuple(rng.sample(USED, width))
        out.append((gate, where))
    if not unitary:
        out += [(("Measure", rng.randrange(4)), rng.choice(USED)) for _ in range(3)]
    return out


def road_lists():
    rng = random.Random(11)
    lists = {
        "issue": [("H", "Q0"), ("Cnot", ("Q0", "Q1")), ("Barrier", ("Q0", "Q1", "Q2"))],
        "empty": [],
        "unused barrier only": [("H", "Q1"), ("Barrier", ["Q5", "Q6"]), ("CZ", ("Q1", "Q3"))],
    }
    for k in range(3):
        for unitary in (True, False):
            morvo = every_form(rng, unitary)
            rng.shuffle(morvo)
            if k:  # joined qubits, for level 2
                morvo += [("CZ", (a, b)) for a, b in zip(USED, USED[1:])]
            if not unitary:
                morvo += [(("Measure", c), q) for c, q in enumerate(USED)]
            lists[f"{'unitary' if unitary else 'measured'} {k}"] = morvo
    lists["split"] = [("H", "Q0"), ("Barrier", ("Q0", "Q7", "Q5")), ("X", "Q5"), (("Measure", 0), "Q5")]
    return lists


CHIPS = {"no chip": None, "line": Backend.line(6), "grid": Backend.grid(2, 3)}
SPLIT = "If quantum circuit can be divided along the qubits, the optimize_level is restricted to 0 or 1"


@pytest.mark.parametrize("chip", CHIPS.values(), ids=CHIPS.keys())
def test_every_valid_list_runs_the_road(chip):
    """Every list of valid morvo instructions goes through the transpiler at
    each level, with and without decoupling, and the result does what the
    list says: the same unitary under the routing's mappings, or the same
    classical outcomes where it measures or resets."""
    for name, morvo in road_lists().items():
        qc = QuantumCircuit().from_morvo(morvo)
        kept = ("barrier", "delay")
        unitary = not any(g[0] in ("measure", "reset") for g in qc.gates)
        for level in (0, 1, 2):
            for use_dd in (False, True):
                case = (name, level, use_dd)
                try:
                    out, printed = quiet(Transpiler(chip).run, list(morvo), optimize_level=level, use_dd=use_dd)
                except ValueError as e:
                    assert level == 2 and str(e) == SPLIT, case
                    continue
                if not qc.gates:
                    assert out.gates == [], case
                elif unitary:
                    _, best, final = routing_table(printed)
                    place = {p: i for i, p in enumerate(sorted(best.values()))}
                    oracle.assert_equivalent_routed(
                        [g for g in qc.gates if g[0] not in kept],
                        oracle.permute_qubits([g for g in out.gates if g[0] not in kept], place),
                        len(place),
                        {v: place[p] for v, p in best.items()},
                        {v: place[p] for v, p in final.items()},
                    )
                else:
                    oracle.assert_same_bit_distribution(qc.gates, out.gates)
