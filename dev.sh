#!/usr/bin/env bash
# The project's two commands, and the setup they share.
#
#   ./dev.sh run              set up, build, start the system
#   ./dev.sh test             set up, build, run the C++ and Python tests
#   ./dev.sh test --sanitize  the C++ tests under ASan and UBSan (build-asan/)
#   ./dev.sh test --tsan      the C++ tests under ThreadSanitizer (build-tsan/)
#   ./dev.sh build            set up and build only
#   ./dev.sh setup            install the missing Debian packages only
#
# ROZ_WERROR=1 builds with warnings as errors (CI does).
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
  python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-numpy python3-pytest
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates tzdata
  liblmdb-dev libsqlite3-dev libhnswlib-dev libfaiss-dev
  b3sum argon2 python3-dissononce python3-cryptography python3-xxhash python3-pexpect
  unicode-data snowball-data
)

JOBS=${JOBS:-$(nproc)}
# Paths below the checkout are hashed relative to it, so a clone in another
# folder (as CI builds) still hits the compiler cache.
export CCACHE_BASEDIR=$ROOT
PYTHON=/usr/bin/python3
VENV=$ROOT/.venv

# The named packages that are not installed. dpkg-query exits 1 when any of
# them is unknown to dpkg, which is exactly the case we are looking for.
missing_packages() {
  local installed
  installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)
  comm -13 <(awk '$2 == "installed" { print $1 }' <<<"$installed" | sort -u) <(printf '%s\n' "$@" | sort -u)
}

setup() {
  local missing
  missing=$(missing_packages "${PACKAGES[@]}")
  [ -z "$missing" ] && return 0
  # shellcheck disable=SC2086
  echo "setup: installing $(echo $missing | wc -w) packages: $(echo $missing)"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  if ! $sudo apt-get update -qq; then
    echo "setup: apt-get update failed" >&2
    return 1
  fi
  # shellcheck disable=SC2086
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing; then
    echo "setup: apt-get install failed for: $(echo $missing)" >&2
    return 1
  fi
  missing=$(missing_packages $missing)
  if [ -n "$missing" ]; then
    echo "setup: still missing after apt-get: $(echo $missing)" >&2
    return 1
  fi
}

# build <dir> [cmake options...]
# Reconfigures when the options differ from the ones the directory was
# configured with, so a changed flag never builds with stale settings.
build() {
  local dir=$1
  shift
  local options="-G Ninja -DPython3_EXECUTABLE=$PYTHON"
  [ "${ROZ_WERROR:-0}" = 1 ] && options+=" -DROZ_WERROR=ON"
  [ $# -gt 0 ] && options+=" $*"
  if [ ! -f "$dir/build.ninja" ] || [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.dev-options" 2>/dev/null)" != "$options" ]; then
    rm -f "$dir/CMakeCache.txt" "$dir/.dev-options"
    # shellcheck disable=SC2086
    cmake -S . -B "$dir" $options >/dev/null
    printf '%s' "$options" >"$dir/.dev-options"
  fi
  cmake --build "$dir" -j "$JOBS"
}

# The package installed, editable and offline, into a venv that also sees
# Debian's packages (numpy, pytest), so that the console programs
# `rozaradiz` and `rozaradiz-mcp` exist in .venv/bin. Redone when the
# package description or the checkout's place changes.
install_venv() {
  local stamp="$VENV/.dev-installed" want
  want="$ROOT $(sha256sum pyproject.toml | cut -d' ' -f1)"
  if [ -x "$VENV/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  rm -rf "$VENV"
  $PYTHON -m venv --system-site-packages "$VENV"
  "$VENV/bin/python" -m pip install -q --no-build-isolation --no-index -e "$ROOT"
  printf '%s' "$want" >"$stamp"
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
      --tsan) sanitize=2 ;;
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
  if [ $sanitize -eq 2 ]; then
    build build-tsan -DROZ_SANITIZE_THREAD=ON -DROZ_BUILD_PYTHON=OFF -DROZ_BUILD_BENCH=OFF
    local rc=0
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
      run_ctest build-tsan build-tsan/ctest.log "${ctest_args[@]}" || rc=$?
    echo "thread-sanitized C++ tests: ${CTEST_SUMMARY:-no summary}"
    return $rc
  fi
  build build
  install_venv
  local crc=0 prc=0
  run_ctest build build/ctest.log "${ctest_args[@]}" || crc=$?
  local plog=build/pytest.log
  $PYTHON -m pytest -q -p no:cacheprovider tests/python >"$plog" 2>&1 || prc=$?
  [ $prc -ne 0 ] && tail -n 100 "$plog"
  echo "C++ tests: ${CTEST_SUMMARY:-no summary}"
  echo "Python tests: $(tail -n 1 "$plog")"
  [ $crc -eq 0 ] && [ $prc -eq 0 ]
}

# The shell. Without arguments it opens the development database in data/
# (ignored by git), creating it on first use; with arguments it passes them on.
cmd_run() {
  setup
  build build
  install_venv
  if [ $# -eq 0 ]; then
    mkdir -p "$ROOT/data"
    local db="$ROOT/data/dev.kestrix"
    if [ -e "$db" ]; then
      exec "$VENV/bin/rozaradiz" "$db"
    fi
    exec "$VENV/bin/rozaradiz" --create "$db"
  fi
  exec "$VENV/bin/rozaradiz" "$@"
}

case ${1:-} in
  test) shift; cmd_test "$@" ;;
  run) shift; cmd_run "$@" ;;
  build) shift; setup; build build "$@"; install_venv ;;
  setup) shift; setup ;;
  *) echo "usage: $0 {run|test [--sanitize|--tsan]|build|setup}" >&2; exit 2 ;;
esac
