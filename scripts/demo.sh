#!/usr/bin/env bash
# The main road on a fresh machine: set-up, a Release build, then the sample vault of
# examples/vault ingested and indexed into a temporary configuration folder with the
# test embedding model, the doctor's diagnosis, and the library's statistics and a few
# chunks printed.
#
# The model is the tests' generated stand-in, not a real embedding model: it shows the
# road working, not the quality of retrieval. See the README for a real one.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/release"
echo "demo: building lorvane (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_TESTS=OFF >/dev/null
cmake --build "$build" --target lorvane >/dev/null
lorvane="$build/lorvane"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "demo: generating the test embedding model"
# Debian's python3 carries the onnx and numpy modules that the generator needs.
/usr/bin/python3 "$root/tests/fixtures/make_models.py" "$work/fixtures"
models="$work/fixtures/models"

# A configuration folder of its own, as the desktop app would leave it after set-up;
# the data folder lands inside it.
LORVANE_HOME="$work/home"
mkdir -p "$LORVANE_HOME"
/usr/bin/python3 -c 'import json, sys; print(json.dumps({"onboarding_done": True, "vault_path": sys.argv[1]}))' \
  "$root/examples/vault" >"$LORVANE_HOME/config.json"
# Run from the temporary folder with a clean environment, so neither a .env of the
# checkout nor settings of the caller's shell reach the demo.
cd "$work"

step() {
  printf '\n$ lorvane %s\n' "$*"
  env -i PATH="$PATH" HOME="$HOME" NO_COLOR=1 LORVANE_HOME="$LORVANE_HOME" \
    FASTEMBED_CACHE_DIR="$models" "$lorvane" "$@"
}
step ingest
step index
step doctor
step stats
step samples 3

# The main job: answer a question from the notes, once in Chinese and once in English.
step retrieve "番茄炒蛋怎么做？"
step retrieve "Why does hybrid retrieval beat either half?"
# No LLM is configured here, so the answer is the retrieval results with their sources.
step ask "番茄炒蛋怎么做？"
