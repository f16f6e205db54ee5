# Shared by the benchmark scripts (sourced from the repository's top folder):
# checks for the public tools a script compares against, builds its driver in
# an optimised build folder of its own, and runs the paired comparison.

bench_build_dir="${LAUNCHER_BENCH_BUILD_DIR:-build-bench}"

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
  done
}

# Builds a driver target of bench/ and prints the driver's absolute path.
build_driver() {
  cmake -S . -B "$bench_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DLAUNCHER_BUILD_TESTS=OFF -DLAUNCHER_BUILD_BENCH=ON >/dev/null || return 1
  cmake --build "$bench_build_dir" --target "$1" >/dev/null || return 1
  echo "$(cd "$bench_build_dir" && pwd)/bench/$1"
}

# Runs ours and each peer in turn and prints the median pairwise ratio with
# its spread; the arguments are those of bench/pairs.py.
compare_pairs() {
  python3 bench/pairs.py "$@"
}
