"""The benchmarks' programs (bench/corpus.py): found in every folder layout
a corpus may have, from the repository otherwise, and generated where the
repository lacks them, as circuits of the size and structure of the real
programs."""

import argparse
import glob
import os
import re
import runpy
import shutil
import subprocess
import sys

import pytest
from helpers import quiet

from vexal.circuit.quantumcircuit import QuantumCircuit

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
sys.path.append(BENCH)

import corpus  # noqa: E402
import standins  # noqa: E402

SUPPORTED = os.path.join(corpus.REPOSITORY_CORPUS, "supported")

# qubits, and records the reader makes, of the real programs (QASMBench's
# hhl_n10 and QAOA_3SAT_N1000_p1 are refused: the count of their statements)
REAL = {
    "large__QAOA_3SAT_N1000_p1__random_QAOA_angles_k3_N1000_p1.qasm": (1000, 59166),
    "large__QV_n100__100.qasm": (100, 55101),
    "large__ising_n420__ising_n420.qasm": (420, 5035),
    "large__multiplier_n400__multiplier_n400.qasm": (400, 57317),
    "large__qft_n160__qft_n160.qasm": (160, 63921),
    "large__square_root_n45__square_root_n45.qasm": (45, 31095),
    "large__square_root_n60__square_root_n60.qasm": (60, 236563),
    "medium__bwt_n21__bwt_n21.qasm": (21, 112830),
    "small__hhl_n10__hhl_n10.qasm": (10, 186801),
}


def statements(text):
    return [line.strip() for line in text.splitlines() if line.strip()]


def repository(key):
    with open(os.path.join(SUPPORTED, key)) as f:
        return f.read()


def test_generators_rebuild_the_smaller_programs_the_repository_holds():
    assert statements(standins.qft(29)) == statements(repository("large__qft_n29__qft_n29.qasm"))
    assert statements(standins.square_root(6)) == statements(
        repository("medium__square_root_n18__square_root_n18.qasm")
    )

    # the multiplier's inputs (x gates) are random; the rest is the construction
    def no_inputs(text):
        return [s for s in statements(text) if not s.startswith("x ")]

    assert no_inputs(standins.multiplier(9)) == no_inputs(repository("large__multiplier_n45__multiplier_n45.qasm"))

    # the Ising couplings are random; each angle appears where the real one does
    def no_angles(text):
        return [re.sub(r"\(.*?\)", "()", s) for s in statements(text)]

    assert no_angles(standins.ising(66)) == no_angles(repository("large__ising_n66__ising_n66.qasm"))


@pytest.mark.parametrize("key", sorted(REAL))
def test_stand_ins_are_read_with_the_size_of_the_real_program(key):
    p = corpus.program(None, key)
    assert p.generated and p.label == p.name + "*" and p.path is None
    assert not os.path.exists(os.path.join(SUPPORTED, key))
    qc, _ = quiet(QuantumCircuit().from_openqasm2, p.text())
    qubits, records = REAL[key]
    assert qc.nqubits == qubits
    assert abs(len(qc.gates) - records) <= 0.01 * records


def test_every_program_a_benchmark_names_is_in_the_repository_or_generated():
    keys = set()
    for script in glob.glob(os.path.join(BENCH, "bench_*.py")):
        with open(script) as f:
            keys |= set(re.findall(r'"((?:small|medium|large)__\w+__\w+\.qasm)"', f.read()))
    assert len(keys) > 15
    for key in keys:
        p = corpus.program(None, key)
        assert p.generated == (key in standins.GENERATORS)
        assert p.generated or p.path == os.path.join(SUPPORTED, key)


def put(folder, *parts):
    """Copies a repository program to folder/parts."""
    os.makedirs(os.path.join(folder, *parts[:-1]), exist_ok=True)
    shutil.copy(os.path.join(SUPPORTED, "large__qft_n29__qft_n29.qasm"), os.path.join(folder, *parts))
    return os.path.join(folder, *parts)


@pytest.mark.parametrize(
    "layout",
    [
        ("supported", "large__qft_n29__qft_n29.qasm"),
        ("large__qft_n29__qft_n29.qasm",),
        ("qft_n29.qasm",),
        ("large", "qft_n29", "qft_n29.qasm"),
    ],
)
def test_a_corpus_folder_is_read_first_in_each_layout(tmp_path, layout):
    path = put(str(tmp_path), *layout)
    p = corpus.program(str(tmp_path), "large__qft_n29__qft_n29.qasm")
    assert (p.path, p.label) == (path, "qft_n29")
    # what the folder lacks comes from the repository, then from the generators
    assert corpus.program(str(tmp_path), "large__adder_n64__adder_n64.qasm").path.startswith(SUPPORTED)
    assert corpus.program(str(tmp_path), "large__qft_n160__qft_n160.qasm").generated
    listed = {q.name: q for q in corpus.programs(str(tmp_path))}
    assert listed["qft_n29"].path == path
    assert listed["adder_n64"].path.startswith(SUPPORTED)
    assert listed["qft_n160"].generated
    assert len(listed) == len(os.listdir(SUPPORTED)) + len(standins.GENERATORS)


def test_a_folder_holding_a_program_needs_no_stand_in(tmp_path):
    path = put(str(tmp_path), "supported", "large__qft_n160__qft_n160.qasm")
    p = corpus.program(str(tmp_path), "large__qft_n160__qft_n160.qasm")
    assert (p.path, p.label, p.generated) == (path, "qft_n160", False)
    assert [q.path for q in corpus.programs(str(tmp_path)) if q.name == "qft_n160"] == [path]
    with pytest.raises(FileNotFoundError, match="no generator"):
        corpus.program(str(tmp_path), "large__nothing_n1__nothing_n1.qasm")


def test_the_note_names_the_stand_ins_shown(capsys):
    shown = [corpus.program(None, k) for k in ("small__hhl_n10__hhl_n10.qasm", "large__qft_n29__qft_n29.qasm")]
    corpus.print_note(shown[1:])
    assert capsys.readouterr().out == ""
    corpus.print_note(shown + [corpus.program(None, "large__QV_n100__100.qasm")])
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and out.startswith("* ")
    assert "large/QV_n100, small/hhl_n10;" in out and "qft_n29" not in out
    assert "--corpus <folder of QASMBench .qasm files>" in out


def test_corpus_option_names_an_existing_folder(tmp_path, capsys):
    parser = argparse.ArgumentParser()
    corpus.add_corpus_argument(parser)
    assert parser.parse_args(["--corpus", str(tmp_path)]).corpus == str(tmp_path)
    assert parser.parse_args([]).corpus is None
    with pytest.raises(SystemExit):
        parser.parse_args(["--corpus", str(tmp_path / "absent")])
    assert "no folder" in capsys.readouterr().err


class Parsed(Exception):
    """Stops a benchmark script once its parser has read its arguments."""


def test_run_passes_corpus_on_to_every_script_that_takes_it(tmp_path, monkeypatch):
    commands = []
    monkeypatch.setattr(subprocess, "call", lambda cmd: commands.append(cmd) or 0)
    run = runpy.run_path(os.path.join(BENCH, "run.py"))["main"]
    assert run(["parse", "dag"]) == 0
    assert all("--corpus" not in cmd for cmd in commands)
    commands.clear()
    assert run(["--corpus", str(tmp_path)]) == 0
    assert len(commands) == len(glob.glob(os.path.join(BENCH, "bench_*.py")))

    # each script's own parser reads what run.py gives it, and gets the
    # folder if it knows --corpus
    parse_args = argparse.ArgumentParser.parse_args

    def parse_and_stop(parser, args=None, namespace=None):
        raise Parsed("--corpus" in parser.format_usage(), parse_args(parser, args, namespace))

    monkeypatch.setattr(argparse.ArgumentParser, "parse_args", parse_and_stop)
    monkeypatch.setattr(sys, "path", [*sys.path])  # a script may add to it
    readers = []
    for cmd in commands:
        monkeypatch.setattr(sys, "argv", cmd[1:])
        with pytest.raises(Parsed) as stop:
            runpy.run_path(cmd[1], run_name="__main__")
        knows, args = stop.value.args
        assert getattr(args, "corpus", None) == (str(tmp_path) if knows else None), cmd
        readers += [os.path.basename(cmd[1])] if knows else []
    assert "bench_parse.py" in readers and "bench_dag.py" not in readers
