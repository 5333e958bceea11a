#!/usr/bin/env bash
# The checks CI runs before the tests: C++ and Python formatting, ruff's lint,
# the stubs' freshness and the type checks.  Every check runs; the script fails
# if any did and names them.  The tools are those pinned in pyproject.toml's
# `dev` extra (`pip install ".[dev]"`); the stub check needs the built package,
# installed or from a development build:
#   PYTHONPATH=build/dev/pkg tools/lint.sh
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
python=${PYTHON:-python}
failed=()

# the version pyproject.toml's dev extra pins for a tool
pinned() {
  "$python" - "$1" <<'EOF'
import re, sys, tomllib
with open("pyproject.toml", "rb") as f:
    dev = tomllib.load(f)["project"]["optional-dependencies"]["dev"]
for req in dev:
    name, _, version = req.partition("==")
    if re.sub(r"[-_.]+", "-", name).lower() == sys.argv[1]:
        print(version)
EOF
}

# fails unless the tool on PATH is the pinned version: another version may
# format or flag code differently from CI
tool_is_pinned() {
  local tool=$1 want have
  want=$(pinned "$tool")
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed: pip install \"$tool==$want\"" >&2
    return 1
  fi
  have=$("$tool" --version | grep -oE '[0-9]+(\.[0-9]+)+' | head -1)
  if [[ "$have" != "$want" ]]; then
    echo "$tool is $have, pyproject.toml pins $want: pip install \"$tool==$want\"" >&2
    return 1
  fi
}

clang_format_check() {
  tool_is_pinned clang-format || return 1
  local files
  mapfile -d '' files < <(find src bench -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
  echo "${#files[@]} C++ files"
  clang-format --dry-run --Werror "${files[@]}"
}

ruff_format_check() {
  tool_is_pinned ruff && ruff format --check .
}

ruff_lint() {
  tool_is_pinned ruff && ruff check .
}

stubs_check() {
  if ! "$python" -c "import vexal.circuit.gatework" 2>/dev/null; then
    echo "vexal.circuit is not importable: build it first (tools/devbuild.sh, then PYTHONPATH=build/dev/pkg tools/lint.sh) or pip install ." >&2
    return 1
  fi
  "$python" tools/stubgen.py --check
}

run() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  if "$@"; then
    echo "== $name: ok ($((SECONDS - start)) s)"
  else
    echo "== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

run "clang-format" clang_format_check
run "ruff format" ruff_format_check
run "ruff check" ruff_lint
run "stubs" stubs_check
run "type checks" tools/typecheck.sh

if ((${#failed[@]})); then
  echo "lint failed: ${failed[*]}" >&2
  exit 1
fi
echo "lint passed"
