#!/usr/bin/env bash
# The setup step of dev.sh against stand-in dpkg-query and apt-get: it must
# install exactly the missing packages, say so, and fail loudly when apt-get
# fails or leaves a package missing.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/installed"

# dpkg-query -W -f=... pkg...: known packages print "name installed", unknown
# ones go to stderr and make the exit status 1, as the real one does.
cat >"$work/bin/dpkg-query" <<'SH'
#!/usr/bin/env bash
shift 2
rc=0
for p in "$@"; do
  if [ -e "$STATE/installed/$p" ] || ! grep -qx "$p" "$STATE/absent"; then
    echo "$p installed"
  else
    echo "dpkg-query: no packages found matching $p" >&2
    rc=1
  fi
done
exit $rc
SH
cat >"$work/bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STATE/apt.log"
[ "$1" = install ] || exit 0
[ -e "$STATE/fail" ] && exit 100
[ -e "$STATE/noop" ] && exit 0
for p in "$@"; do case $p in -*|install) ;; *) touch "$STATE/installed/$p" ;; esac; done
SH
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*
export STATE=$work

failures=0
check() {  # check <name> <condition...>
  local name=$1; shift
  if ! "$@"; then echo "FAIL: $name"; failures=$((failures + 1)); fi
}

run_setup() {  # run_setup <absent packages...>
  rm -f "$work/apt.log" "$work/installed/"*
  printf '%s\n' "$@" >"$work/absent"
  out=$(PATH="$work/bin:$PATH" "$root/dev.sh" setup 2>&1)
  rc=$?
}

run_setup
check "nothing missing: success" test $rc -eq 0
check "nothing missing: silent" test -z "$out"
check "nothing missing: apt-get untouched" test ! -e "$work/apt.log"

run_setup ccache b3sum
check "two missing: success" test $rc -eq 0
check "two missing: says what it installs" grep -q "setup: installing 2 packages: b3sum ccache" <<<"$out"
check "two missing: installs exactly those" grep -qE "^apt-get install .* b3sum ccache$" "$work/apt.log"

touch "$work/fail"
run_setup ccache
rm -f "$work/fail"
check "apt-get fails: failure" test $rc -ne 0
check "apt-get fails: says so" grep -q "apt-get install failed" <<<"$out"

touch "$work/noop"
run_setup ccache
rm -f "$work/noop"
check "still missing: failure" test $rc -ne 0
check "still missing: names it" grep -q "still missing after apt-get: ccache" <<<"$out"

[ $failures -eq 0 ] && echo "setup: all cases passed"
exit $((failures > 0))
