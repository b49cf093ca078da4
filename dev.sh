#!/usr/bin/env bash
# The project's two commands, and the setup they share.
#
#   ./dev.sh run              set up, build, start the system
#   ./dev.sh test             set up, build, run the C++ and Python tests
#   ./dev.sh test --sanitize  the C++ tests under ASan and UBSan (build-asan/)
#   ./dev.sh build            set up and build only
#
# Setup installs the Debian packages the build and the tests need; when all
# of them are present it does not touch apt at all.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

PACKAGES=(
  g++ cmake ninja-build pkg-config ccache
  libssl-dev libargon2-dev libxxhash-dev libre2-dev libicu-dev libstemmer-dev
  libcctz-dev libcurl4-openssl-dev libboost-dev
  python3-dev python3-venv python3-numpy python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates tzdata
  liblmdb-dev libsqlite3-dev libhnswlib-dev libfaiss-dev
  b3sum argon2 python3-dissononce python3-cryptography python3-xxhash
  unicode-data snowball-data
)

JOBS=${JOBS:-$(nproc)}
PYTHON=/usr/bin/python3

setup() {
  local missing
  missing=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null |
    awk '$2 == "installed" { print $1 }' | sort | comm -13 - <(printf '%s\n' "${PACKAGES[@]}" | sort))
  [ -z "$missing" ] && return 0
  echo "setup: installing $(echo $missing | wc -w) packages: $(echo $missing)"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

# build <dir> [cmake options...]
build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DPython3_EXECUTABLE=$PYTHON "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {
  local dir=$1 log=$2
  shift 2
  local rc=0
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --no-tests=error "$@" >"$log" 2>&1 || rc=$?
  # Keep failures readable: the full log is kept, the failing output shown.
  if [ $rc -ne 0 ]; then
    grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 200
  fi
  CTEST_SUMMARY=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1 || true)
  return $rc
}

cmd_test() {
  local sanitize=0
  local ctest_args=()
  while [ $# -gt 0 ]; do
    case $1 in
      --sanitize) sanitize=1 ;;
      *) ctest_args+=("$1") ;;
    esac
    shift
  done
  setup
  if [ $sanitize -eq 1 ]; then
    build build-asan -DROZ_SANITIZE=ON -DROZ_BUILD_PYTHON=OFF -DROZ_BUILD_BENCH=OFF
    local rc=0
    ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_ctest build-asan build-asan/ctest.log "${ctest_args[@]}" || rc=$?
    echo "sanitized C++ tests: ${CTEST_SUMMARY:-no summary}"
    return $rc
  fi
  build build
  local crc=0 prc=0
  run_ctest build build/ctest.log "${ctest_args[@]}" || crc=$?
  local plog=build/pytest.log
  $PYTHON -m pytest -q -p no:cacheprovider tests/python >"$plog" 2>&1 || prc=$?
  [ $prc -ne 0 ] && tail -n 100 "$plog"
  echo "C++ tests: ${CTEST_SUMMARY:-no summary}"
  echo "Python tests: $(tail -n 1 "$plog")"
  [ $crc -eq 0 ] && [ $prc -eq 0 ]
}

cmd_run() {
  setup
  build build
  exec $PYTHON -c '
import sys
sys.path.insert(0, sys.argv[1])
import rozaradiz
print("rozaradiz", rozaradiz.__version__)
' "$ROOT/python" "$@"
}

case ${1:-} in
  test) shift; cmd_test "$@" ;;
  run) shift; cmd_run "$@" ;;
  build) shift; setup; build build "$@" ;;
  *) echo "usage: $0 {run|test [--sanitize]|build}" >&2; exit 2 ;;
esac
