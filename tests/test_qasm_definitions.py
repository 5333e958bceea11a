"""Gate definitions: a call fits its definition and reads the one in force
where it stands, formal names stay apart, built-in statements and
registers keep their names."""

import random
import re

import pytest
from helpers import Raised, assert_paths_agree, outcome, quiet

from vexal.circuit import gatework as gw

READERS = [gw.parse_openqasm2_to_gates, gw.parse_openqasm2_to_gates_dump]
DECLS = "qreg q[3];\ncreg c[3];\n"


@pytest.mark.parametrize("read", READERS)
def test_custom_gate_calls_fit_the_definition(read):
    """A call is checked against the definition's parameters and qubits apart,
    so that a missing angle never binds a qubit (or the reverse)."""
    g = "gate g(t) a { rz(t) a; }\n"
    for line, message in [
        (g + "g q[0],q[1];", "custom gate g takes 1 parameter(s), but got 0."),
        (g + "g(1,2) q[0];", "custom gate g takes 1 parameter(s), but got 2."),
        (g + "g(1) q[0],q[1];", "custom gate g takes 1 quantum arguments, but got 2."),
        ("gate g2 a,b { cx a,b; }\ng2(0.5) q[0];", "custom gate g2 takes 0 parameter(s), but got 1."),
        ("gate g2 a,b { cx a,b; }\ng2 q[0];", "custom gate g2 takes 2 quantum arguments, but got 1."),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            quiet(read, DECLS + line)
    assert quiet(read, DECLS + g + "g(0.5) q[2];")[0][0] == [("rz", 0.5, 2)]
    # an unused argument still counts
    assert quiet(read, DECLS + "gate u0(t) a,b { h b; }\nu0(1) q[0],q[1];")[0][0] == [("h", 1)]
    # names that merely begin like pi or hold digits are names
    assert quiet(read, DECLS + "gate g4(pi2, _t) a1 { rz(pi2 + _t) a1; }\ng4(1,2) q[0];")[0][0] == [("rz", 3.0, 0)]


def test_gate_definitions_keep_parameters_and_qubits_apart(capsys):
    custom = gw.parse_openqasm2_custom_gates
    for text, message in [
        ("gate g(t) a { rz(a) a; }", "gate g: qubit argument a is used as a parameter of rz"),
        ("gate g(t) a,b { u3(t, b/2, 0) a; }", "gate g: qubit argument b is used as a parameter of u3"),
        ("gate g(t) a { h t; }", "gate g: parameter t is used as a qubit of h"),
        ("gate g(t) a,b { cx a,t; }", "gate g: parameter t is used as a qubit of cx"),
        ("gate g a { h b; }", "gate g: h acts on b, which is not a qubit argument of g"),
        ("gate g a { h 0; }", "gate g: h acts on 0, which is not a qubit argument of g"),
        ("gate g(t,t) a { rz(t) a; }", "gate g: the argument t is named twice"),
        ("gate g a,a { h a; }", "gate g: the argument a is named twice"),
        # names a parameter text would read as something else: a number or the constant pi
        ("gate g(2) a { rz(2) a; }", "gate g: the parameter 2 is not a name: a name starts with a letter"),
        ("gate g(t, 1e3) a { rz(t) a; }", "gate g: the parameter 1e3 is not a name"),
        ("gate g a,0 { cx a,0; }", "gate g: the qubit argument 0 is not a name"),
        ("gate g(pi) a { rz(pi/2) a; }", "gate g: the parameter pi takes the name of the constant pi; rename it"),
        ("gate g pi { h pi; }", "gate g: the qubit argument pi takes the name of the constant pi"),
        (
            "gate g(\u03c0) a { rz(\u03c0/2) a; }",
            "gate g: the parameter \u03c0 holds \u03c0, the sign of the constant pi",
        ),
        ("gate g(a\u03c0) a2 { rz(a\u03c0) a2; }", "gate g: the parameter a\u03c0 holds \u03c0"),
        ("gate g(a) a { rz(a) a; }", "gate g: the argument a is named twice"),
        ("gate g a { rz a; }", "gate g: rz takes 1 parameter(s), but got 0."),
        ("gate g a { h(0.5) a; }", "gate g: h takes 0 parameter(s), but got 1."),
        ("gate g a,b { h a,b; }", "gate g: h takes 1 quantum arguments, but got 2."),
        ("gate g a,b { cx a; }", "gate g: cx takes 2 quantum arguments, but got 1."),
        ("gate g a,b { rzz a,b; }", "gate g: rzz takes 1 parameter(s), but got 0."),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            custom(text)
    assert capsys.readouterr().out == ""
    # names inside a parameter text: attributes and numbers are no arguments
    table, _ = custom("gate g(e) a { rz(np.pi*e + 1e3) a; barrier a; }")
    assert table["g"]["definition"] == [("rz", "np.pi*e + 1e3", "a"), ("barrier", "a")]
    assert capsys.readouterr().out.startswith("Custom gate detected\ng {")


@pytest.mark.parametrize("read", READERS)
def test_built_in_names_cannot_be_redefined(read, capsys):
    # a gate's name, for a definition that is not that gate (test_qasm_builtin_gates)
    for name in ["h", "cx", "ryy", "u3", "u1", "u2", "cu1"]:
        message = f"gate {name}: the definition differs from the built-in {name}"
        with pytest.raises(ValueError, match=re.escape(message)):
            read(DECLS + f"gate {name} a {{ x a; }}\nh q[0];")
        assert capsys.readouterr().out == ""  # refused before the table is printed
    for name in ["barrier", "delay", "reset", "measure"]:
        message = f"gate {name}: {name} is a built-in gate and cannot be redefined; rename the definition, or remove"
        with pytest.raises(ValueError, match=re.escape(message)):
            read(DECLS + f"gate {name} a {{ id a; }}\nh q[0];")
        assert capsys.readouterr().out == ""
    for name in ["include", "opaque", "qreg", "OPENQASM"]:
        message = f"gate {name}: {name} is a built-in statement and cannot be redefined; rename the definition"
        with pytest.raises(ValueError, match=re.escape(message) + "$"):
            read(DECLS + f"gate {name} a {{ x a; }}\nh q[0];")
    # names the reader does not know are a program's own
    gates, _, _ = read(DECLS + "gate U a { x a; }\ngate CX a,b { cx b,a; }\nU q[1];\nCX q[0],q[1];")
    assert gates == [("x", 1), ("cx", 1, 0)]
    assert capsys.readouterr().out.startswith("Custom gate detected\nU {")


def read_alike_through_a_replaced_definition_reader(read, texts, monkeypatch):
    """`read` of each text gives the same outcome whether the module's name
    holds its own definition reader or a wrapper of it (which the reader
    calls); the outcomes through the own one."""
    own = [outcome(lambda t=t: read(t)) for t in texts]
    original = gw.parse_openqasm2_custom_gates
    monkeypatch.setattr(gw, "parse_openqasm2_custom_gates", lambda text: original(text))
    for text, fast in zip(texts, own):
        assert_paths_agree(fast, outcome(lambda: read(text)), text)
    return own


@pytest.mark.parametrize("read", READERS)
def test_definitions_stand_before_their_calls_and_apart_from_registers(read, capsys, monkeypatch):
    """The definitions are read from the whole text first: a call before its
    gate's definition, or a gate named like a register, would otherwise be
    read.  Both are refused before anything is printed, by the module's own
    definition reader and through a replaced one alike."""
    late = "the statement {} calls the custom gate late before its definition: the gate is defined only later"
    texts = []
    for text, message in [
        ("late q[0];\ngate late a { x a; }", late.format("'late q[0];'")),
        ("late(0.5) q;\ngate late(t) a { rz(t) a; }", late.format("'late(0.5) q;'")),
        ("late q[0]; gate late a { x a; }", late.format("'late q[0];'")),
        ("h q[0];\n  late q[1];  // early\ngate late a { x a; }\nlate q[2];", late.format("'late q[1];'")),
        ("gate q a { x a; }\nh q[0];", "gate q: the name q is taken by the quantum register q; rename the definition"),
        ("h q[0];\ngate c(t) a { rz(t) a; }", "gate c: the name c is taken by the classical register c; rename"),
    ]:
        with pytest.raises(ValueError, match=re.escape(message)):
            read(DECLS + text)
        assert capsys.readouterr().out == ""
        texts.append(DECLS + text)
    # calls after the definition, on its line or later, and one in a comment
    ok = DECLS + "// late q[0];\ngate late a { x a; } late q[0];\nlate q[1];\n"
    assert quiet(read, ok)[0][0] == [("x", 0), ("x", 1)]
    # a built-in gate's call reads as the built-in wherever the definition stands
    iswap = "gate iswap a,b { s a; s b; h a; cx a,b; cx b,a; h b; }"
    assert quiet(read, DECLS + "iswap q[0],q[1];\n" + iswap)[0][0] == [("iswap", 0, 1)]
    texts += [ok, DECLS + "iswap q[0],q[1];\n" + iswap]

    read_alike_through_a_replaced_definition_reader(read, texts, monkeypatch)


RYY_RXX = "gate ryy(t) a,b { rxx(t) a,b; }"
RYY = "gate ryy(t) a,b { rx(pi/2) a; rx(pi/2) b; cx a,b; rz(t) b; cx a,b; rx(-pi/2) a; rx(-pi/2) b; }"


def between(statement, gate):
    return (
        f"the statement {statement!r} calls {gate} between two definitions of {gate}, but the table of custom gates "
        f"holds only the last one, written after this call; define {gate} once, before its calls"
    )


@pytest.mark.parametrize("read", READERS)
def test_a_call_reads_the_definition_in_force_where_it_stands(read, monkeypatch):
    """A gate defined again reads, at each call, the last definition before
    the call, wherever the line breaks fall.  A replaced definition reader
    gives one definition of each name, so there a call between two of them is
    refused, and a built-in gate's call before its definition is compared
    with that definition."""
    # (program, gates, what a replaced definition reader's table gives)
    cases = [
        ("gate g a { x a; }\ng q[0];\ngate g a { h a; }\ng q[0];", [("x", 0), ("h", 0)], between("g q[0];", "g")),
        (
            "gate g a {\r\n x a;\r\n}\r\ng q[0];\r\ngate g a { h a; } g q[1];\rg q[2];",
            [("x", 0), ("h", 1), ("h", 2)],
            between("g q[0];", "g"),
        ),
        (
            "\n\n  gate g a { x a; }\u2028g q[0]; gate g a { h a; }\x0cg q[1];",
            [("x", 0), ("h", 1)],
            between("g q[0];", "g"),
        ),
        (
            "gate g a { x a; }\ngate g a { h a; }\ng q[0];\ngate g a { z a; }\ng q[1];",
            [("h", 0), ("z", 1)],
            between("g q[0];", "g"),
        ),
        # a built-in name: the built-in before any definition, then each definition in turn
        (
            "rz(0.3) q[0];\ngate rz(t) a { rz(0.5) a; }\nrz(0.5) q[1];",
            [("rz", 0.3, 0), ("rz", 0.5, 1)],
            "the statement 'rz(0.3) q[0];' calls rz, whose definition differs from the built-in rz at these",
        ),
        (
            RYY + "\nryy(0.3) q[0],q[1];\n" + RYY_RXX + "\nryy(0) q[1],q[2];",
            [("ryy", 0.3, 0, 1), ("ryy", 0, 1, 2)],
            between("ryy(0.3) q[0],q[1];", "ryy"),
        ),
    ]
    for text, gates, _ in cases:
        assert quiet(read, DECLS + text)[0][0] == gates, text
    # the last call stands under the rxx body, where ryy(0.3) is not ryy
    text = RYY_RXX + "\nryy(0) q[0],q[1];\n" + RYY + "\nryy(0.3) q[0],q[1];\n" + RYY_RXX + "\nryy(0.3) q[1],q[2];"
    with pytest.raises(ValueError, match=re.escape("the statement 'ryy(0.3) q[1],q[2];' calls ryy, whose definition")):
        quiet(read, DECLS + text)

    original = gw.parse_openqasm2_custom_gates
    monkeypatch.setattr(gw, "parse_openqasm2_custom_gates", lambda text: original(text))
    for text, _, message in cases:
        got = outcome(lambda: read(DECLS + text))["result"]
        assert isinstance(got, Raised) and got[1] is ValueError and got[2].startswith(message), (text, got)


@pytest.mark.parametrize("read", READERS)
def test_custom_gate_calls_read_alike_through_a_replaced_definition_reader(read, monkeypatch):
    """The reader knows each custom gate's parameters from the module's own
    definition reader, or from the definitions' headers when the name holds
    another function: both refuse and read the same calls."""
    rnd = random.Random(5)
    defs = "gate g(t) a { rz(t) a; }\ngate g2 a,b { cx a,b; }\ngate g3(s,t) a,b { rzz(s) a,b; rx(t) b; }\n"
    texts = []
    for _ in range(300):
        name = rnd.choice(["g", "g2", "g3"])
        params = ",".join(rnd.choice(["0.5", "pi", "1"]) for _ in range(rnd.randrange(3)))
        operands = ",".join(rnd.choice(["q[0]", "q[1]", "q[2]", "q"]) for _ in range(rnd.randrange(1, 3)))
        call = f"{name}({params}) {operands};" if params else f"{name} {operands};"
        texts.append(DECLS + defs + call)

    own_reader = read_alike_through_a_replaced_definition_reader(read, texts, monkeypatch)
    assert sum(not isinstance(r["result"], Raised) for r in own_reader) > 20
