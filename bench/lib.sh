# Shared by the benchmark scripts (sourced from the repository's top folder):
# installs the public tools a script compares against on first use, builds its
# driver in an optimised build folder of its own, and runs the paired
# comparison.

bench_build_dir="${LAUNCHER_BENCH_BUILD_DIR:-build-bench}"

# The Debian package of each tool a benchmark runs. scripts/setup.sh installs
# only what building, the tests and the demo need; the peers come from here.
declare -A bench_tool_packages=(
  [nginx]=nginx [wrk]=wrk [7zz]=7zip [unzip]=unzip [bsdtar]=libarchive-tools
  [/usr/bin/time]=time [curl]=curl [python3]=python3 [openssl]=openssl
  [Xvfb]=xvfb [dbus-daemon]=dbus
)

# Installs the packages of the missing tools (without starting any service
# they bring: nginx runs only as the benchmark starts it, with its own
# settings on a port of its own), then checks that every tool is there.
require_tools() {
  local tool packages=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    [ -n "${bench_tool_packages[$tool]:-}" ] || { echo "missing tool: $tool" >&2; exit 1; }
    packages+=("${bench_tool_packages[$tool]}")
  done
  [ ${#packages[@]} -eq 0 ] || scripts/install-packages.sh "${packages[@]}" || exit 1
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
