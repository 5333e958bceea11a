#!/usr/bin/env bash
# The type checks of the Python layers, run by tools/lint.sh.
echo "no type checks yet"
exit 0
