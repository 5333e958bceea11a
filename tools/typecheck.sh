#!/usr/bin/env bash
# Type checks, exit status non-zero on any failure: tools/typecheck.sh
#
# 1. mypy, with the settings of pyproject.toml ([tool.mypy], strict), on the
#    package's Python files and stubs (from src/, not from an installed copy),
#    the examples and tests/typecheck/.  usage_ok.py is ordinary typed use;
#    in usage_bad.py every misuse carries a `# type: ignore[code]`, which the
#    strict settings report as unused when the misuse is no longer an error.
# 2. usage_ok.py is run, so that what it shows the type checker the package
#    really does.  This needs the package importable: installed, or
#    PYTHONPATH=build/dev/pkg after tools/devbuild.sh.
#
# Needs mypy and networkx's stubs (pip install mypy types-networkx).
# PYTHON names the interpreter (default: python).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
py=${PYTHON:-python}

if ! "$py" -c 'import importlib.metadata as m; m.version("mypy"); m.version("types-networkx")' 2>/dev/null; then
    echo "typecheck: mypy and types-networkx are needed: $py -m pip install mypy types-networkx" >&2
    exit 1
fi
if ! "$py" -c 'import vexal.circuit.transpiler' 2>/dev/null; then
    echo "typecheck: the package is not importable: install it, or build it (tools/devbuild.sh) and set PYTHONPATH=build/dev/pkg" >&2
    exit 1
fi

echo "typecheck: mypy $("$py" -m mypy --version | cut -d' ' -f2)"
"$py" -m mypy
echo "typecheck: running tests/typecheck/usage_ok.py"
"$py" tests/typecheck/usage_ok.py
echo "typecheck: passed"
