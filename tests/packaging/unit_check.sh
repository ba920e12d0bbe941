#!/usr/bin/env bash
# unit_check.sh: checks the service kolvane-srv as the installed unit runs it, under systemd, in a
# booted throwaway Debian container with a network of its own (scripts/fresh-root-check boots one
# with systemd-nspawn and runs this inside, with KOLVANE_THROWAWAY_ROOT=1): the sandbox's rating,
# what the running server may and may not do, a drop-in for another SQLite folder, the restart
# after a failure, and a purge under systemd.
set -uo pipefail
[ "${KOLVANE_THROWAWAY_ROOT:-}" = 1 ] || {
  echo "unit_check.sh: changes the system it runs on; run it through scripts/fresh-root-check" >&2
  exit 2
}

INI=/etc/kolvane/Kolvane_srv.ini
UNIT=kolvane-srv.service
# shellcheck source=tests/packaging/checks.sh
. "$(dirname "$0")/checks.sh"

main_pid() { systemctl show -p MainPID --value "$UNIT"; }
# Waits until the server answers on port 9095, 30 s at most.
wait_listening() {
  local _
  for _ in $(seq 1 300); do
    (: <>/dev/tcp/127.0.0.1/9095) 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
restart() { systemctl restart "$UNIT" && wait_listening; }
PASS=$(sed -n 's/^Pass=//p' "$INI")
post() { # route, body -> the answer's body
  curl -s -m 60 -u "kolvane:$PASS" -H 'Content-Type: application/octet-stream' --data-binary "$2" \
    "http://127.0.0.1:9095$1"
}
# A one-row packet for the table notas of a SQLite destination.
replicate() { # database file, value
  post /replicate "{\"params\":{\"tipo_sgdb\":5,\"database\":\"$1\"},\
\"headers\":{\"teble_name\":\"notas\",\"pks\":[\"id\"],\"fields\":[\"v\"]},\
\"replicate\":{\"structure\":[{\"fieldName\":\"id\",\"dataType\":\"ftInteger\",\"size\":0},\
{\"fieldName\":\"v\",\"dataType\":\"ftString\",\"size\":20}],\"data\":[{\"id\":1,\"v\":\"$2\"}]}}"
}
new_db() { # file owned by kolvane, with the table notas
  mkdir -p "$(dirname "$1")"
  chown kolvane:kolvane "$(dirname "$1")"
  runuser -u kolvane -- sqlite3 "$1" "CREATE TABLE notas (id INTEGER PRIMARY KEY, v TEXT)"
}
row_is() { [ "$(sqlite3 "$1" 'SELECT v FROM notas WHERE id = 1')" = "$2" ]; }
says() { grep -qF -- "$2" <<<"$1" || { echo "  got: $1"; return 1; }; }
# The (first) value of a line of the server's /proc status.
status_is() { [ "$(awk -v k="$1:" '$1 == k { print $2; exit }' "/proc/$(main_pid)/status")" = "$2" ]; }
# The journal gets the server's start lines a moment after it listens: 10 s at most.
settings_named() {
  local _ lines
  for _ in $(seq 1 100); do
    lines=$(journalctl -u "$UNIT" -o cat --no-pager)
    grep -q '^settings=/usr/libexec/kolvane/Kolvane_srv.ini ' <<<"$lines" && return 0
    sleep 0.1
  done
  return 1
}
gone() { ! systemctl cat "$UNIT" >/dev/null 2>&1 && ! pgrep -u kolvane Kolvane_srv >/dev/null; }
exposure_at_most() { # rating
  local rating
  rating=$(systemd-analyze security "$UNIT" --no-pager | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
  echo "  rating: $rating"
  awk -v r="$rating" -v max="$1" 'BEGIN { exit !(r != "" && r + 0 <= max + 0) }'
}

wait_listening
check "the service runs" systemctl is-active --quiet "$UNIT"
check "the unit is enabled at boot" systemctl is-enabled --quiet "$UNIT"
check "systemd-analyze verify finds nothing in the unit" systemd-analyze verify "/lib/systemd/system/$UNIT"
check "systemd-analyze security rates the sandbox 3.0 or better (OK)" exposure_at_most 3.0
check "the server runs as kolvane" status_is Uid "$(id -u kolvane)"
check "without any capability" status_is CapEff 0000000000000000
check "without new privileges" status_is NoNewPrivs 1
check "under a system call filter" status_is Seccomp 2
check "it names the settings it read" settings_named

new_db /var/lib/kolvane/dest.db
new_db /srv/kolvane/s.db
new_db /data/replicas/d.db
restart
check "it writes a SQLite destination in its state folder" says "$(replicate /var/lib/kolvane/dest.db state)" '"success":true'
check "  the row arrived" row_is /var/lib/kolvane/dest.db state
check "it writes a SQLite destination below /srv/kolvane" says "$(replicate /srv/kolvane/s.db srv)" '"success":true'
check "  the row arrived" row_is /srv/kolvane/s.db srv
check "it may not write a SQLite destination elsewhere" \
  says "$(replicate /data/replicas/d.db denied)" "SQLite database not available: \\/data\\/replicas\\/d.db"
mkdir -p /etc/systemd/system/$UNIT.d
printf '[Service]\nReadWritePaths=/data/replicas\n' >/etc/systemd/system/$UNIT.d/replicas.conf
systemctl daemon-reload
restart
check "a drop-in with ReadWritePaths= opens another folder" says "$(replicate /data/replicas/d.db drop-in)" '"success":true'
check "  the row arrived" row_is /data/replicas/d.db drop-in
check "the drop-in keeps the rating" exposure_at_most 3.0

# Each driver loads its client library in the sandbox and reaches out over TCP: nothing listens
# here, so each ends with its own connection failure, and the server keeps serving.
for c in "0|3050|/db/x.fdb|Unable to complete network request" \
  "2|5432|postgres|Connection refused" \
  "3|3306|mysql|Can't connect to server on '127.0.0.1'" \
  "4|1433|master|Unable to connect"; do
  IFS='|' read -r kind port db expected <<<"$c"
  answer=$(post /testedb "{\"tipo_sgdb\":$kind,\"host\":\"127.0.0.1\",\"port\":$port,\"database\":\"$db\",\"user\":\"u\",\"password\":\"p\"}")
  check "kind $kind: the driver tries TCP port $port and reports the refusal" says "$answer" "$expected"
done
check "the server still runs" systemctl is-active --quiet "$UNIT"

old=$(main_pid)
kill -KILL "$old"
restarted() {
  local _ pid
  for _ in $(seq 1 300); do
    pid=$(main_pid)
    [ "$pid" != 0 ] && [ "$pid" != "$old" ] && systemctl is-active --quiet "$UNIT" && return 0
    sleep 0.1
  done
  return 1
}
check "killed, it is started again (Restart=on-failure)" restarted

out=$(DEBIAN_FRONTEND=noninteractive apt-get purge -y kolvane-srv </dev/null 2>&1)
check "purge under systemd succeeds" test $? -eq 0
check "  the service is stopped and its unit gone" gone
check "  the databases stay" row_is /var/lib/kolvane/dest.db state
check "  and so does /srv/kolvane" row_is /srv/kolvane/s.db srv
check "  it says so" says "$out" "/srv/kolvane was kept"

echo "unit: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
