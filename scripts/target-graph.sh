#!/usr/bin/env bash
# The target graph of docs/architecture.md: CMake's own (`cmake --graphviz`)
# over a scratch configure of this tree, our libraries and programs only (no
# tests, benchmarks, tools or system libraries), rendered by graphviz's dot
# (Debian: graphviz) into docs/targets.svg, with its source beside it.
#   scripts/target-graph.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/CMakeGraphVizOptions.cmake" <<'OPTIONS'
set(GRAPHVIZ_GRAPH_NAME "vexa-fieldbus")
set(GRAPHVIZ_EXTERNAL_LIBS FALSE)
set(GRAPHVIZ_INTERFACE_LIBS TRUE)
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
# Only the libraries and the programs: the targets named vexa-<name>, but
# vexa-host (the state, the outputs and util as one, for older CMake code).
set(GRAPHVIZ_IGNORE_TARGETS "^[^v]" "^v[^e]" "^vexa_" "^vexa::" "-tests$" "^vexa-host$")
OPTIONS
cmake -S . -B "$scratch" -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF -DVEXA_BUILD_TOOLS=OFF \
  --graphviz="$scratch/targets.dot" >/dev/null
cp "$scratch/targets.dot" docs/targets.dot
dot -Tsvg docs/targets.dot -o docs/targets.svg
echo "docs/targets.svg: $(grep -c -- '->' docs/targets.dot) links"
