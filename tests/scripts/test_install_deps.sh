#!/usr/bin/env bash
# Runs scripts/install-deps against fake dpkg-query, apt-get, id and sudo, with its policy file
# redirected into a private folder, and checks its exit status, what it says, what apt-get saw and
# that the policy file ends exactly as it began.
#
#   test_install_deps.sh PATH-TO-install-deps
set -uo pipefail

SCRIPT=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
FAKES=$WORK/bin
mkdir -p "$FAKES"

# Every package counts as installed except those in $STATE/missing; apt-get install installs.
cat >"$FAKES/dpkg-query" <<'EOF'
#!/usr/bin/env bash
p=${!#}
grep -qxF -- "$p" "$STATE/missing" && exit 1
echo "install ok installed"
EOF
# Records each call with the policy file it found; fails or interrupts the installer on request.
cat >"$FAKES/apt-get" <<'EOF'
#!/usr/bin/env bash
verb=""
pkgs=()
for a in "$@"; do
  case $a in -*) ;; update|install) verb=$a ;; *) pkgs+=("$a") ;; esac
done
{ echo "apt-get $verb ${pkgs[*]} frontend=${DEBIAN_FRONTEND:-}"
  echo "policy: $(cat "$POLICY" 2>/dev/null | tr '\n' ' ')"; } >>"$STATE/calls"
case $(cat "$STATE/apt-mode" 2>/dev/null) in
"fail $verb") echo "E: fake $verb failure"; exit 100 ;;
"interrupt $verb") kill -TERM "$PPID"; exit 100 ;;
"no-op $verb") exit 0 ;;
esac
if [ "$verb" = install ]; then
  for p in "${pkgs[@]}"; do sed -i "/^$p\$/d" "$STATE/missing"; done
fi
exit 0
EOF
cat >"$FAKES/id" <<'EOF'
#!/usr/bin/env bash
[ "$1" = -u ] && { echo "${FAKE_UID:-0}"; exit 0; }
exec /usr/bin/id "$@"
EOF
cat >"$FAKES/sudo" <<'EOF'
#!/usr/bin/env bash
echo "sudo $1" >>"$STATE/sudo"
exec "$@"
EOF
chmod +x "$FAKES"/*

failures=0
fail() { echo "FAIL [$case_name]: $*"; failures=$((failures + 1)); }

# What the policy folder holds: names, and for each file its mode, kind and content.
snapshot() {
  local f
  for f in "$1"/* "$1"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    if [ -L "$f" ]; then
      echo "$(basename "$f") link -> $(readlink "$f")"
    else
      echo "$(basename "$f") $(stat -c %a "$f") $(md5sum <"$f")"
    fi
  done
}

# An empty fake machine for one case: its state folder and the folder of its policy-rc.d.
fresh_state() {
  STATE=$WORK/state
  POLICY_DIR=$WORK/policy
  rm -rf "$STATE" "$POLICY_DIR"
  mkdir -p "$STATE" "$POLICY_DIR"
  chmod 755 "$POLICY_DIR"
  POLICY=$POLICY_DIR/policy-rc.d
}

OURS='#!/bin/sh # Placed by Kolvane install-deps while packages install: no service starts. exit 101 '

# case name | missing packages | existing policy (none, file, link) | apt-get mode | uid |
# expected exit status | text expected in the output | policy apt-get must see (ours or none)
CASES=(
  "all installed||none||0|0||none"
  "one missing, no policy|qt6-base-dev|none||0|0|installing qt6-base-dev|ours"
  "one missing, a container policy|sqlite3|file||0|0|installing sqlite3|ours"
  "one missing, the policy is a link|sqlite3|link||0|0||ours"
  "not root: through sudo|cmake sqlite3|file||1000|0|installing cmake sqlite3|ours"
  "apt-get install fails|sqlite3|file|fail install|0|1|apt-get install of sqlite3 failed (apt-get exit status 100)|ours"
  "apt-get update fails|sqlite3|none|fail update|0|1|apt-get update failed|ours"
  "apt-get installs nothing|sqlite3|file|no-op install|0|1|still not installed after apt-get install: sqlite3|ours"
  "interrupted during the install|sqlite3|file|interrupt install|0|143||ours"
  "interrupted, no policy before|sqlite3|none|interrupt install|0|143||ours"
)

for row in "${CASES[@]}"; do
  IFS='|' read -r case_name missing existing mode uid want_rc want_text want_policy <<<"$row"
  fresh_state
  tr ' ' '\n' <<<"$missing" >"$STATE/missing"
  [ -n "$mode" ] && echo "$mode" >"$STATE/apt-mode"
  case $existing in
  file) printf '#!/bin/sh\n# container image\nexit 101\n' >"$POLICY" && chmod 750 "$POLICY" ;;
  link) printf '#!/bin/sh\nexit 0\n' >"$POLICY_DIR/real-policy" && ln -s real-policy "$POLICY" ;;
  esac
  before=$(snapshot "$POLICY_DIR")

  out=$(STATE=$STATE POLICY=$POLICY FAKE_UID=$uid PATH="$FAKES:$PATH" \
    KOLVANE_INSTALL_DEPS_TEST_DIR=$POLICY_DIR bash "$SCRIPT" 2>&1)
  rc=$?

  [ "$rc" = "$want_rc" ] || fail "exit status $rc, expected $want_rc; output: $out"
  [ -z "$want_text" ] || [[ $out == *"$want_text"* ]] || fail "output lacks \"$want_text\": $out"
  after=$(snapshot "$POLICY_DIR")
  [ "$after" = "$before" ] || fail "policy folder changed: before [$before] after [$after]"
  if [ -z "$missing" ]; then
    [ ! -e "$STATE/calls" ] || fail "apt-get ran with nothing missing: $(cat "$STATE/calls")"
  else
    grep -q "^apt-get update  frontend=noninteractive" "$STATE/calls" 2>/dev/null ||
      fail "no non-interactive apt-get update: $(cat "$STATE/calls" 2>/dev/null)"
    if [ "$mode" != "fail update" ]; then
      grep -qxF "apt-get install $missing frontend=noninteractive" "$STATE/calls" ||
        fail "apt-get install not asked for exactly \"$missing\": $(cat "$STATE/calls")"
    fi
    if [ "$want_policy" = ours ]; then
      bad=$(grep "^policy:" "$STATE/calls" | grep -vxF "policy: $OURS")
      [ -z "$bad" ] || fail "apt-get ran without the blocking policy: $bad"
    fi
  fi
  if [ "$uid" != 0 ]; then
    grep -q "^sudo env" "$STATE/sudo" 2>/dev/null || fail "apt-get did not run through sudo"
    grep -q "^sudo mv" "$STATE/sudo" 2>/dev/null || fail "the policy file was not handled through sudo"
  else
    [ ! -e "$STATE/sudo" ] || fail "sudo used by root: $(cat "$STATE/sudo")"
  fi
done

# --missing only lists: the packages missing, in the script's order, one a line; never apt-get,
# sudo or the policy file, whoever runs it. An unknown argument installs nothing either.
# case name | arguments | missing packages | uid | expected exit status | expected output
LIST_CASES=(
  "--missing, nothing missing|--missing||0|0|"
  "--missing as root|--missing|sqlite3 cmake|0|0|cmake\nsqlite3"
  "--missing, not root|--missing|qt6-base-dev|1000|0|qt6-base-dev"
  "unknown argument|--check|sqlite3|0|1|install-deps: unknown argument --check (usage: install-deps [--missing])"
)
for row in "${LIST_CASES[@]}"; do
  IFS='|' read -r case_name args missing uid want_rc want_out <<<"$row"
  fresh_state
  printf '#!/bin/sh\nexit 101\n' >"$POLICY"
  tr ' ' '\n' <<<"$missing" >"$STATE/missing"
  before=$(snapshot "$POLICY_DIR")

  out=$(STATE=$STATE POLICY=$POLICY FAKE_UID=$uid PATH="$FAKES:$PATH" \
    KOLVANE_INSTALL_DEPS_TEST_DIR=$POLICY_DIR bash "$SCRIPT" "$args" 2>&1)
  rc=$?

  [ "$rc" = "$want_rc" ] || fail "exit status $rc, expected $want_rc; output: $out"
  [ "$out" = "$(printf '%b' "$want_out")" ] || fail "output [$out], expected [$(printf '%b' "$want_out")]"
  [ ! -e "$STATE/calls" ] || fail "apt-get ran: $(cat "$STATE/calls")"
  [ ! -e "$STATE/sudo" ] || fail "sudo ran: $(cat "$STATE/sudo")"
  [ "$(snapshot "$POLICY_DIR")" = "$before" ] || fail "policy folder changed"
done

# The redirection is refused for a folder others can write.
case_name="test folder writable by others"
SHARED=$WORK/shared
mkdir -p "$SHARED" "$WORK/state"
chmod 777 "$SHARED"
echo sqlite3 >"$WORK/state/missing"
out=$(STATE=$WORK/state PATH="$FAKES:$PATH" KOLVANE_INSTALL_DEPS_TEST_DIR=$SHARED bash "$SCRIPT" 2>&1)
rc=$?
[ "$rc" = 1 ] || fail "exit status $rc, expected 1: $out"
[[ $out == *"must be a folder of the caller's, writable by no one else"* ]] || fail "no refusal: $out"
[ -z "$(ls -A "$SHARED")" ] || fail "wrote into $SHARED: $(ls -A "$SHARED")"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install-deps: all cases passed"
