#!/usr/bin/env bash
# The set-up as a user meets it. The scripts run from a copy of scripts/ in
# an empty tree, with the system's tools replaced by small fakes that log
# their calls: dpkg-query (the packages named in FAKE_MISSING are not
# installed), id (the user FAKE_UID), apt-get, sudo (FAKE_SUDO=refuse: a
# user it refuses) and cmake. Then the build folder's application target,
# which scripts/run.sh builds, is checked to hold no test, benchmark or fuzz
# program.
#   set_up_scripts_test.sh SOURCE_DIR BUILD_DIR NINJA
set -euo pipefail
source_dir=$1
build_dir=$2
ninja=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir -p "$work/tree" "$work/bin" "$work/sudo-bin"
cp -r "$source_dir/scripts" "$work/tree/"
for tool in bash grep dirname cat; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
cat > "$work/bin/dpkg-query" <<'SH'
#!/bin/bash
package=${!#}
for missing in $FAKE_MISSING; do
  if [ "$missing" = "$package" ]; then echo -n "deinstall ok config-files"; exit 0; fi
done
echo -n "install ok installed"
SH
cat > "$work/bin/id" <<'SH'
#!/bin/bash
echo "$FAKE_UID"
SH
for tool in apt-get cmake; do
  printf '#!/bin/bash\necho "%s $*" >> "$CALLS"\n' "$tool" > "$work/bin/$tool"
done
for tool in node npm; do printf '#!/bin/bash\nexit 0\n' > "$work/bin/$tool"; done
cat > "$work/sudo-bin/sudo" <<'SH'
#!/bin/bash
if [ "$FAKE_SUDO" = refuse ]; then
  echo "$USER is not in the sudoers file." >&2
  exit 1
fi
echo "sudo $*" >> "$CALLS"
exec "$@"
SH
chmod +x "$work/bin/"* "$work/sudo-bin/sudo"

# Runs scripts/$1 of the copy; sets status, output (both streams) and calls.
run() {
  local script=$1 path=$2 uid=$3 missing=$4 sudo=${5:-}
  : > "$work/calls"
  set +e
  output=$(cd "$work/tree" && env -i PATH="$path" CALLS="$work/calls" FAKE_UID="$uid" FAKE_MISSING="$missing" \
    FAKE_SUDO="$sudo" USER=someone "$work/bin/bash" "scripts/$script" 2>&1)
  status=$?
  set -e
  calls=$(cat "$work/calls")
}
expect() {  # what, status wanted, texts the output must hold...
  local what=$1 wanted=$2
  shift 2
  [ "$status" -eq "$wanted" ] || fail "$what: exit status $status, not $wanted; said: $output"
  for text in "$@"; do
    grep -qF -- "$text" <<<"$output" || fail "$what: does not say \"$text\"; said: $output"
  done
}
root_line="apt-get update && apt-get install -y --no-install-recommends xvfb openbox"

run setup.sh "$work/bin" 1000 "xvfb openbox"
expect "a user without sudo" 1 "$root_line"
[ -z "$calls" ] || fail "a user without sudo: ran $calls"

run setup.sh "$work/sudo-bin:$work/bin" 1000 "xvfb openbox" refuse
expect "a user whom sudo refuses" 1 "$root_line"
[ -z "$calls" ] || fail "a user whom sudo refuses: ran $calls"

run setup.sh "$work/sudo-bin:$work/bin" 1000 "xvfb openbox"
expect "a user with sudo" 0 "[setup] installing: xvfb openbox"
grep -qxF "sudo apt-get install -y -qq --no-install-recommends xvfb openbox" <<<"$calls" ||
  fail "a user with sudo: did not install through sudo; ran $calls"

run setup.sh "$work/bin" 0 "openbox"
expect "root" 0 "[setup] installing: openbox"
[ "$calls" = $'apt-get update -qq\napt-get install -y -qq --no-install-recommends openbox' ] ||
  fail "root: ran $calls"

run setup.sh "$work/bin" 1000 ""
expect "nothing missing" 0 "[setup] all packages present"
[ -z "$calls" ] || fail "nothing missing: ran $calls"

run run.sh "$work/bin" 1000 ""
expect "run.sh" 0
grep -qF -- "-DMIVO_TEST_BUILD=OFF" <<<"$calls" || fail "run.sh: configured without -DMIVO_TEST_BUILD=OFF: $calls"
grep -qxF "cmake --build build --target mivo_application" <<<"$calls" ||
  fail "run.sh: does not build the application alone: $calls"

run build.sh "$work/bin" 1000 ""
expect "build.sh" 0
grep -qxF "cmake --build build" <<<"$calls" || fail "build.sh: does not build everything: $calls"

# What the application target builds, in the build folder at hand.
commands=$("$ninja" -C "$build_dir" -t commands mivo_application)
for needed in "-o app/mivo" "yt_dlp.zip" "extension.zip" "npm run build"; do
  grep -qF -- "$needed" <<<"$commands" || fail "the application target does not build $needed"
done
if extra=$(grep -E -- "-o [^ ]*(_test|_e2e|bench|fuzz)[^ ]*( |$)" <<<"$commands"); then
  fail "the application target builds test programs: $extra"
fi

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "PASS"
