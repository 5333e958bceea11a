"""Definitions named like a built-in gate: the definitions exporters write for
the gates their include file lacks read as the built-in, a definition that can
never be that gate is refused, and the calls of one that is the gate at some
parameters only are compared with the gate at their own."""

import inspect
import random
import re
import time

import numpy as np
import pytest
from helpers import Raised, assert_paths_agree, outcome, quiet, wires
from oracle import circuit_unitary, equal_up_to_phase

from vexal.circuit import gatework as gw
from vexal.circuit import matrix
from vexal.circuit.backend import Backend
from vexal.circuit.transpiler import Transpiler

READERS = [gw.parse_openqasm2_to_gates, gw.parse_openqasm2_to_gates_dump]
HEADER = 'OPENQASM 2.0;\ninclude "qelib1.inc";\n'

# what qiskit.qasm2.dumps writes for the four built-in gates its qelib1.inc lacks
QISKIT = {
    "ryy": "gate ryy(param0) q0,q1 { sxdg q0; sxdg q1; cx q0,q1; rz(param0) q1; cx q0,q1; sx q0; sx q1; }\n",
    "iswap": "gate iswap q0,q1 { s q0; s q1; h q0; cx q0,q1; cx q1,q0; h q1; }\n",
    "r": "gate r(param0,param1) q0 { u(param0,-pi/2 + param1,pi/2 - param1) q0; }\n",
    "ccz": "gate ccz q0,q1,q2 { h q2; ccx q0,q1,q2; h q2; }\n",
}
CALLS = {
    "ryy": ("ryy(0.3) q[0],q[1];\n", ("ryy", 0.3, 0, 1)),
    "iswap": ("iswap q[0],q[1];\n", ("iswap", 0, 1)),
    "r": ("r(0.3,0.2) q[0];\n", ("r", 0.3, 0.2, 0)),
    "ccz": ("ccz q[0],q[1],q[2];\n", ("ccz", 0, 1, 2)),
}
# a longer program over all four: the calls without the definitions read the same
CALLS_ALL = (
    "h q[0];\nryy(0.3) q[0],q[1];\nccz q[0],q[1],q[2];\niswap q[1],q[2];\nr(0.3,0.2) q[2];\n"
    "ryy(-1.1) q[2],q[0];\ncx q[0],q[2];\nccz q[2],q[0],q[1];\nmeasure q[0] -> c[0];\n"
)


# an older exporter's ryy: a fixed angle in place of param0
OLD_RYY = (
    "gate ryy(param0) q0,q1 \n{{\n rx(pi/2) q0;\n rx(pi/2) q1;\n cx q0,q1;\n rz({}) q1;\n cx q0,q1;\n"
    " rx(-pi/2) q0;\n rx(-pi/2) q1;\n \n}}\n"
)


def export(*gates, calls):
    return HEADER + "".join(QISKIT[g] for g in gates) + "qreg q[3];\ncreg c[3];\n" + calls


def differs(name):
    return (
        re.escape(f"gate {name}: the definition differs from the built-in {name}")
        + r"\b.*"
        + re.escape(f"; rename the definition, or remove it to use the built-in {name}")
    )


# ---------------------------------------------------------------- the unitaries compared


def test_gate_unitaries_are_those_of_the_matrix_module():
    """The reader compares definitions with the matrices of the matrix module,
    gate by gate, at several angles; u1, u2 and cu1 are u and cp."""
    tables = [
        gw.one_qubit_gates_available,
        gw.two_qubit_gates_available,
        gw.three_qubit_gates_available,
        gw.one_qubit_parameter_gates_available,
        gw.two_qubit_parameter_gates_available,
    ]
    mats = matrix.gate_matrix_dict
    aliases = {  # name: (the matrix module's gate, its angles from the name's)
        "u3": ("u", lambda t, p, l: (t, p, l)),
        "u1": ("u", lambda l: (0, 0, l)),
        "u2": ("u", lambda p, l: (np.pi / 2, p, l)),
        "cu1": ("cp", lambda l: (l,)),
    }
    angles = [(0.3, -1.2, 2.5), (-2.9, 0.7, 1.1), (np.pi, -np.pi / 2, 0.0), (1e-9, 4.0, -7.5)]
    for name in [n for t in tables for n in t] + list(aliases):
        if not callable(mats.get(name, mats["u"])):
            assert np.allclose(np.array(gw._gate_unitary(name, ())), mats[name], rtol=0, atol=1e-15), name
            assert gw._gate_unitary(name, (0.5,)) is None
            continue
        base, convert = aliases.get(name, (name, lambda *a: a))
        k = len(inspect.signature(aliases[name][1] if name in aliases else mats[name]).parameters)
        for a in angles:
            got = np.array(gw._gate_unitary(name, a[:k]))
            assert np.allclose(got, mats[base](*convert(*a[:k])), rtol=0, atol=1e-14), (name, a)
        assert gw._gate_unitary(name, a[: k - 1]) is None
    for name in ["measure", "barrier", "reset", "delay", "U", "crz", "ccx "]:
        assert gw._gate_unitary(name, ()) is None and gw._gate_unitary(name, (0.5,)) is None


# ---------------------------------------------------------------- what exporters write


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("gate", list(QISKIT))
def test_exported_definitions_read_as_the_built_in(read, gate):
    call, record = CALLS[gate]
    text = export(gate, calls=call)
    (gates, qubits, _), printed = quiet(read, text)
    assert gates == [record]
    assert qubits == set(wires(record))
    # the definition is in the table and printed, as any definition
    table, _ = quiet(gw.parse_openqasm2_custom_gates, text)[0]
    assert list(table) == [gate]
    assert printed.startswith(f"Custom gate detected\n{gate} {{'params_and_qregs'")


@pytest.mark.parametrize("read", READERS)
def test_all_four_exported_definitions_with_calls(read):
    with_defs = quiet(read, export(*QISKIT, calls=CALLS_ALL))[0]
    without = quiet(read, export(calls=CALLS_ALL))[0]
    assert with_defs == without
    assert with_defs[0][1:5] == [("ryy", 0.3, 0, 1), ("ccz", 0, 1, 2), ("iswap", 1, 2), ("r", 0.3, 0.2, 2)]


@pytest.mark.parametrize("chip", [None, Backend.line(3), Backend.heavy_hex(1, 1)], ids=["no chip", "line", "hex"])
def test_exported_definitions_transpile_as_the_built_in(chip):
    for gates, calls in [((g,), CALLS[g][0]) for g in QISKIT] + [(tuple(QISKIT), CALLS_ALL)]:
        run = Transpiler(chip).run
        out, printed = quiet(run, export(*gates, calls=calls))
        plain, _ = quiet(run, export(calls=calls))
        assert out.gates == plain.gates and out.qubits == plain.qubits
        assert "Custom gate detected" in printed


# ---------------------------------------------------------------- other definitions that are the built-in


EQUAL = [
    "gate h a { u(pi/2, 0, pi) a; }",
    "gate s a { rz(pi/2) a; }",  # a global phase apart
    "gate x a { barrier a; rx(pi) a; delay(100) a; }",  # barrier and delay leave the qubits alone
    "gate cz a,b { h b; cx a,b; h b; }",
    "gate swap a,b { cx a,b; cx b,a; cx a,b; }",
    "gate cswap a,b,c { cx c,b; ccx a,b,c; cx c,b; }",
    "gate rzz(t) a,b { cx a,b; rz(t) b; cx a,b; }",
    "gate cp(l) a,b { p(l/2) a; cx a,b; p(-l/2) b; cx a,b; p(l/2) b; }",
    "gate ryy(theta) a,b { rx(pi/2) a; rx(pi/2) b; cx a,b; rz(theta) b; cx a,b; rx(-pi/2) a; rx(-pi/2) b; }",
    "gate u3(t,p1,l) a { rz(l) a; ry(t) a; rz(p1) a; }",
    "gate u1(l) a { p(l) a; }",
    "gate u2(p1,l) a { u(pi/2,p1,l) a; }",
    "gate cu1(l) a,b { cp(l) a,b; }",
    "gate ccx a,b,c { h c; cx b,c; tdg c; cx a,c; t c; cx b,c; tdg c; cx a,c; t b; t c; h c; "
    "cx a,b; t a; tdg b; cx a,b; }",
]

# definitions that can never be the built-in: refused where they stand
NEVER = [
    "gate iswap a,b { swap a,b; }",
    "gate ccz q0,q1,q2 { h q1; ccx q0,q1,q2; h q1; }",  # the h on the wrong qubit
    "gate cx a,b { cx b,a; }",
    "gate s a { sdg a; }",
    "gate h a { }",
    # not the built-in's parameters or qubits
    "gate ryy a,b { ryy(0.3) a,b; }",
    "gate h a,b { h a; }",
    "gate cx(t) a,b { cx a,b; }",
    "gate rz(t,s) a { rz(t) a; }",
    # a body that is no gate
    "gate x a { reset a; x a; }",
    "gate h a { h a; measure a; }",
    "gate rz(t) a { reset a; rz(t) a; }",
]

# definitions that are the built-in at some parameters only: kept, and each
# call compared at its own; (definition, a call where it is the built-in, one
# where it is not)
SOMETIMES = [
    ("gate ryy(a) x,y { rxx(a) x,y; }", "ryy(0) q[0],q[1];", "ryy(0.5) q[0],q[1];"),
    ("gate rz(t) a { rz(-t) a; }", "rz(0) q[2];", "rz(0.5) q[2];"),
    ("gate cp(l) a,b { cp(l/2) a,b; }", "cp(0) q[1],q[0];", "cp(pi) q[1],q[0];"),
    ("gate u3(t,p,l) a { u(t,l,p) a; }", "u3(0.1,0.2,0.2) q[0];", "u3(0.1,0.2,0.3) q[0];"),
    ("gate u2(p,l) a { u(pi/2,l,p) a; }", "u2(0.3,0.3) q[0];", "u2(0.1,0.3) q[0];"),
    ("gate u1(l) a { p(2*l) a; }", "u1(0) q[0];", "u1(0.1) q[0];"),
    ("gate cu1(l) a,b { cp(-l) a,b; }", "cu1(0) q[0],q[1];", "cu1(1) q[0],q[1];"),
    ("gate r(t,p) q { rx(t) q; }", "r(0.3,0) q[0];", "r(0.3,0.2) q[0];"),  # equal where p is 0
    ("gate ryy(t) a,b { ryy(0.3) a,b; }", "ryy(0.3) q[0],q[1];", "ryy(0.5) q[0],q[1];"),
    # as older exporters write it: the angle of the one call in place of the parameter
    (OLD_RYY.format(4.0860617), "ryy(4.0860617) q[1],q[2];", "ryy(4.0860618) q[1],q[2];"),
]


def name_of(definition):
    return definition.split()[1].split("(")[0]


def differs_at_call(statement, name, body_of=None):
    where = f" (in the body of custom gate {body_of})" if body_of else ""
    return re.escape(
        f"the statement {statement!r} calls {name}{where}, whose definition differs from the built-in {name} at "
        f"these parameters; rename the definition, or remove it to use the built-in {name}"
    )


def test_definitions_equal_to_the_built_in_are_accepted():
    for text in EQUAL:
        name = name_of(text)
        table, _ = quiet(gw.parse_openqasm2_custom_gates, text)[0]
        assert list(table) == [name], text


@pytest.mark.parametrize("read", READERS)
def test_definitions_that_are_never_the_built_in_are_refused(read, capsys):
    """Refused alike by both readers and by the definition reader itself,
    before anything is printed."""
    for text in NEVER:
        name = name_of(text)
        for run in (read, gw.parse_openqasm2_custom_gates):
            with pytest.raises(ValueError, match=differs(name)):
                run("qreg q[3];\n" + text + "\nh q[0];")
            assert capsys.readouterr().out == "", text
    for text, exc, message in [
        ("gate cx a,b { cx a,a; }", ValueError, "gate cx: cx uses a qubit argument more than once"),
        ("gate rz(t) a { rz(t + zz) a; }", NameError, "in the parameter 't + zz' of rz in the definition of gate rz"),
        ("gate rz(t) a { rz(t/0) a; }", ZeroDivisionError, "in the parameter 't/0' of rz in the definition of gate rz"),
        ("gate rz(t) a { rz(t*1e308*1e308) a; }", ValueError, "gate rz: parameter t*1e308*1e308 of rz is not a finite"),
        ("gate rz(t) a { rz(t**1000) a; }", ValueError, "overflows a float (not a finite number), in the parameter"),
    ]:
        with pytest.raises(exc, match=re.escape(message)):
            read("qreg q[3];\n" + text + "\nh q[0];")


# ---------------------------------------------------------------- definitions compared at each call

DECLS = "qreg q[3];\ncreg c[3];\n"
# a gate whose body calls a built-in gate the program defines as another gate
BODY_CALLS = "gate ryy(t) a,b { ryy(0.3) a,b; }\ngate g(s) a,b { h a; ryy(s) a,b; }\n"


@pytest.mark.parametrize("read", READERS)
def test_definitions_that_are_the_built_in_somewhere_are_compared_at_each_call(read):
    for definition, same, other in SOMETIMES:
        name = name_of(definition)
        table, _ = quiet(gw.parse_openqasm2_custom_gates, definition)[0]
        assert list(table) == [name]
        # where the body is the built-in, the call reads as the built-in
        calls = same + "\n" + same + "\n"
        assert quiet(read, DECLS + definition + calls)[0] == quiet(read, DECLS + calls)[0], definition
        # never called: the definition is kept
        assert quiet(read, DECLS + definition + "h q[0];")[0][0] == [("h", 0)]
        # a call where it is not is refused, naming the call, wherever it stands
        with pytest.raises(ValueError, match=differs_at_call(other, name) + "$"):
            quiet(read, DECLS + definition + same + "\n" + other + "  // the other\n" + same)


def test_an_old_exporter_s_definition_reads_its_one_call():
    """The program reads its call as the built-in, registers broadcast alike."""
    text = "qreg q[2];\nqreg r[2];\n" + OLD_RYY.format(4.0860617) + "ryy(4.0860617) q, r;\n"
    gates = quiet(gw.parse_openqasm2_to_gates, text)[0][0]
    assert gates == [("ryy", 4.0860617, 0, 2), ("ryy", 4.0860617, 1, 3)]


@pytest.mark.parametrize("read", READERS)
def test_calls_inside_gate_bodies_are_compared_too(read):
    assert quiet(read, DECLS + BODY_CALLS + "g(0.3) q[0],q[1];")[0][0] == [("h", 0), ("ryy", 0.3, 0, 1)]
    with pytest.raises(ValueError, match=differs_at_call("g(0.5) q[1],q[2];", "ryy", body_of="g") + "$"):
        quiet(read, DECLS + BODY_CALLS + "g(0.3) q[0],q[1];\ng(0.5) q[1],q[2];")


@pytest.mark.parametrize("read", READERS)
def test_a_body_that_fails_at_a_call_s_parameters_names_the_call(read):
    definition = "gate ryy(t) a,b { rz(1/t) a; rz(-1/t) b; }\n"
    message = "in the parameter '1/t' of rz in the definition of gate ryy, in the call of ryy by the statement "
    with pytest.raises(ZeroDivisionError, match=re.escape(message + "'ryy(0) q[0],q[1];'")):
        quiet(read, DECLS + definition + "ryy(0) q[0],q[1];")
    message = "of gate ryy, in the call of ryy in the body of custom gate g, called by the statement 'g(0) q[0],q[1];'"
    with pytest.raises(ZeroDivisionError, match=re.escape(message)):
        quiet(read, DECLS + definition + "gate g(s) a,b { ryy(s) a,b; }\ng(0) q[0],q[1];")


@pytest.mark.parametrize("read", READERS)
def test_calls_are_compared_alike_through_replaced_module_functions(read, monkeypatch):
    texts = [DECLS + d + c for d, same, other in SOMETIMES for c in (same, other, f"{same}\n{other}")]
    texts += [DECLS + BODY_CALLS + c for c in ("g(0.3) q[0],q[1];", "g(0.5) q[0],q[1];")]
    own = [outcome(lambda t=t: read(t)) for t in texts]
    assert sum(isinstance(o["result"], Raised) for o in own) == len(SOMETIMES) * 2 + 1
    for name in ("parse_openqasm2_custom_gates", "parse_expression", "sparse_gate_params_qregs", "get_positions_list"):
        original = getattr(gw, name)
        monkeypatch.setattr(gw, name, lambda *a, _f=original: _f(*a))
    for text, fast in zip(texts, own):
        assert_paths_agree(fast, outcome(lambda: read(text)), text)


@pytest.mark.parametrize("read", READERS)
def test_a_replaced_definition_reader_s_table_is_judged_where_called(read, monkeypatch):
    """A table that parse_openqasm2_custom_gates did not make: its entries
    named like built-in gates are judged when the program calls them."""

    def entry(formals, *body):
        return {"params_and_qregs": formals, "definition": list(body)}

    table = {
        "rzz": entry(["t", "a", "b"], ("cx", "a", "b"), ("rz", "t", "b"), ("cx", "a", "b")),  # the built-in
        "rxx": entry(["t", "a", "b"], ("rxx", "0.5", "a", "b")),  # the built-in at 0.5 only
        "h": entry(["a"]),  # never
        "cp": entry(["t", "a", "b"], ("cx", "a", "c")),
        "ryy": entry(["t", "a", "b"], ("rz", 5, "a")),
    }
    monkeypatch.setattr(gw, "parse_openqasm2_custom_gates", lambda text: (table, text))
    ok = "rzz(0.2) q[0],q[1];\nrxx(0.5) q[1],q[2];\nx q[0];\n"
    assert read(DECLS + ok)[0] == [("rzz", 0.2, 0, 1), ("rxx", 0.5, 1, 2), ("x", 0)]
    for line, message in [
        ("rxx(0.4) q[1],q[2];", differs_at_call("rxx(0.4) q[1],q[2];", "rxx")),
        ("h q[0];", differs("h")),
        (
            "cp(0.1) q[0],q[1];",
            re.escape("gate cp: the definition cannot be compared with the built-in cp (cx acts on c"),
        ),
        ("ryy(0.1) q[0],q[1];", re.escape("gate ryy: the definition cannot be compared with the built-in ryy (the")),
    ]:
        with pytest.raises(ValueError, match=message):
            read(DECLS + ok + line)


@pytest.mark.not_under_sanitizer
@pytest.mark.parametrize("read", READERS)
def test_many_calls_compared_at_their_parameters_read_fast(read):
    calls = "".join(f"ryy(0.5) q[{k % 3}],q[{(k + 1) % 3}];\n" for k in range(20_000))
    text = DECLS + OLD_RYY.format(0.5) + calls
    start = time.perf_counter()
    gates = quiet(read, text)[0][0]
    elapsed = time.perf_counter() - start
    assert len(gates) == 20_000 and gates[-1] == ("ryy", 0.5, 1, 2)
    assert elapsed < 0.5, elapsed


# ---------------------------------------------------------------- bodies through the program's definitions

# a definition of a built-in gate, then gates whose bodies call it
THROUGH = [
    # t by its body is rz(0.5), not t: refused where it stands
    (
        "gate rz(t) a { rz(0.5) a; }\ngate t a { rz(pi/4) a; }\nt q[0];",
        re.escape(
            "gate t: the definition differs from the built-in t (its body calls rz, as the program defines it before "
            "this definition)"
        ),
    ),
    (
        "gate rz(t) a { rz(0.5) a; }\ngate rzz(t) a,b { cx a,b; rz(t) b; cx a,b; }\nrzz(0.5) q[0],q[1];",
        [("rzz", 0.5, 0, 1)],
    ),
    (
        "gate rz(t) a { rz(0.5) a; }\ngate rzz(t) a,b { cx a,b; rz(t) b; cx a,b; }\nrzz(0.3) q[0],q[1];",
        differs_at_call("rzz(0.3) q[0],q[1];", "rzz"),
    ),
    (
        "gate p(t) a { p(0.5) a; }\ngate cp(l) a,b { p(l/2) a; cx a,b; p(-l/2) b; cx a,b; p(l/2) b; }\n"
        "cp(0.3) q[0],q[1];",
        differs_at_call("cp(0.3) q[0],q[1];", "cp"),
    ),
    (
        "gate r(t,p) q { rx(0.3) q; }\ngate ryy(t) a,b { r(pi/2,0) a; r(pi/2,0) b; cx a,b; rz(t) b; cx a,b; "
        "r(-pi/2,0) a; r(-pi/2,0) b; }\nryy(0.3) q[0],q[1];",
        differs_at_call("ryy(0.3) q[0],q[1];", "ryy"),
    ),
    # a body reads the definitions written before it, not those after
    ("gate t a { rz(pi/4) a; }\ngate rz(t) a { rz(0.5) a; }\nt q[0];", [("t", 0)]),
    ("gate g a { rz(0.3) a; }\ngate rz(t) a { rz(0.5) a; }\ng q[0];", [("rz", 0.3, 0)]),
    # so deep or so wide a chain of definitions is not followed
    (
        "gate rz(t) a { rz(t/2) a; }\n" * 70 + "h q[0];",
        re.escape(
            "gate rz: the definition cannot be compared with the built-in rz (its body goes through more than 64 "
            "definitions, one calling the next)"
        ),
    ),
    (
        "gate rz(t) a { rz(t/2) a; rz(t/3 + 0.1) a; }\n" * 20 + "h q[0];",
        re.escape(
            "gate rz: the definition cannot be compared with the built-in rz (its body comes to more than 65536 gates"
        ),
    ),
]


@pytest.mark.parametrize("read", READERS)
def test_a_body_is_judged_through_the_definitions_it_calls(read, monkeypatch):
    def check(text, want):
        got = outcome(lambda: read(DECLS + text))["result"]
        if isinstance(want, list):
            assert got[0] == want, text
        else:
            assert isinstance(got, Raised) and got[1] is ValueError and re.match(want, got[2]), (text, got)

    # a chain that calls one definition twice at the same values goes through it once
    chain = "gate r(t,p) q { rx(t) q; }\n" + "gate r(t,p) q { r(t/2,p) q; r(t/2,p) q; }\n" * 14
    calls = "".join(f"r({k / 1000},0) q[0];\n" for k in range(5000))
    for text, want in THROUGH + [(chain + calls, [("r", k / 1000, 0, 0) for k in range(5000)])]:
        check(text, want)
    for name in ("parse_openqasm2_custom_gates", "parse_expression"):
        original = getattr(gw, name)
        monkeypatch.setattr(gw, name, lambda *a, _f=original: _f(*a))
    # a replaced definition reader's table holds the last r only
    for text, want in THROUGH + [(chain + calls, re.escape("gate r: its body calls r between two definitions"))]:
        check(text, want)


# random programs of definitions that call one another: gates, their arity,
# and for some a body that is the gate through the gates it calls
ARITY = {"x": (0, 1), "h": (0, 1), "s": (0, 1), "t": (0, 1), "rz": (1, 1), "p": (1, 1), "r": (2, 1), "cx": (0, 2)}
ARITY.update({"cz": (0, 2), "rzz": (1, 2), "ryy": (1, 2), "cp": (1, 2)})
SAME = {
    "t": "rz(pi/4) a",
    "s": "t a; t a",
    "p": "rz(x) a",
    "rz": "p(x) a",
    "h": "u(pi/2,0,pi) a",
    "x": "r(pi,0) a",
    "r": "u(x,-pi/2 + y,pi/2 - y) a",
    "cz": "h b; cx a,b; h b",
    "rzz": "cx a,b; rz(x) b; cx a,b",
    "cp": "p(x/2) a; cx a,b; p(-x/2) b; cx a,b; p(x/2) b",
    "ryy": "rx(pi/2) a; rx(pi/2) b; cx a,b; rz(x) b; cx a,b; rx(-pi/2) a; rx(-pi/2) b",
}


def random_definition(rng, name):
    k, n = ARITY[name]
    head = f"gate {name}({','.join('xy'[:k])}) " if k else f"gate {name} "
    if name in SAME and rng.random() < 0.55:
        body = SAME[name]
    elif k and rng.random() < 0.7:  # the gate at fixed parameters
        body = f"{name}({','.join(rng.choice(['0.5', '-1.1']) for _ in range(k))}) {','.join('ab'[:n])}"
    else:
        g = rng.choice([g for g in ARITY if ARITY[g][1] <= n])
        ps = [rng.choice(["x", "-x/2", "0.3"] if k else ["0.3"]) for _ in range(ARITY[g][0])]
        body = (f"{g}({','.join(ps)}) " if ps else f"{g} ") + ",".join(rng.sample("ab"[:n], ARITY[g][1]))
    return head + ",".join("ab"[:n]) + " { " + body + "; }"


def by_definitions(statement, defs):
    """The built-in gate records a statement comes to by the definitions in
    force where it stands (name -> (text, the definitions before it))."""
    name, params, operands = re.match(r"(\w+)(?:\((.*?)\))? (.*?);?$", statement).groups()
    values = [float(eval(p, {"pi": np.pi})) for p in params.split(",")] if params else []
    qubits = [int(q) for q in operands.split(",")]
    if name not in defs:
        return [(name, *values, *qubits)]
    text, outer = defs[name]
    head, body = re.match(r"gate \S+ (\S+) \{ (.*); \}", text).groups()
    env = dict(zip("xy", values)) | dict(zip("ab", qubits))
    out = []
    for st in body.split("; "):
        g, ps, qs = re.match(r"(\w+)(?:\((.*?)\))? (.*)", st).groups()
        args = ",".join(repr(eval(p, {"pi": np.pi}, env)) for p in ps.split(",")) if ps else ""
        out += by_definitions(f"{g}({args}) " + ",".join(repr(env[q]) for q in qs.split(",")), outer)
    return out


@pytest.mark.parametrize("read", READERS)
def test_random_chains_of_definitions_read_as_they_define(read, monkeypatch):
    """Whatever is read is what the definitions in force say, on both paths;
    the rest is refused."""
    rng = random.Random(5)
    programs = []
    for _ in range(250):
        names = rng.sample(sorted(ARITY), 3)
        steps = [("def", random_definition(rng, rng.choice(names))) for _ in range(rng.randint(1, 4))]
        for _ in range(rng.randint(1, 3)):
            k, n = ARITY[name := rng.choice(names)]
            ps = ",".join(rng.choice(["0.5", "pi/4", "-1.1", "0.7"]) for _ in range(k))
            qs = rng.sample([0, 1], n)
            call = (f"{name}({ps}) " if k else f"{name} ") + ",".join(str(q) for q in qs)
            line = (f"{name}({ps}) " if k else f"{name} ") + ",".join(f"q[{q}]" for q in qs) + ";"
            steps.insert(rng.randint(0, len(steps)) if rng.random() < 0.4 else len(steps), (call, line))
        defs, want = {}, []
        for call, line in steps:  # a definition is ("def", its text)
            if call == "def":
                defs = defs | {line.split()[1].split("(")[0]: (line, defs)}
            else:
                want += by_definitions(call, defs)
        programs.append(("qreg q[2];\n" + "\n".join(line for _, line in steps), want))

    def read_all():
        accepted = 0
        for text, want in programs:
            got = outcome(lambda: read(text))["result"]
            if isinstance(got, Raised):
                assert got[1] is ValueError, (text, got)
                continue
            assert equal_up_to_phase(circuit_unitary(got[0], 2), circuit_unitary(want, 2)), (text, got[0], want)
            accepted += 1
        return accepted

    assert read_all() > len(programs) // 4
    for name in ("parse_openqasm2_custom_gates", "parse_expression", "sparse_gate_params_qregs"):
        original = getattr(gw, name)
        monkeypatch.setattr(gw, name, lambda *a, _f=original: _f(*a))
    assert read_all() > len(programs) // 5
