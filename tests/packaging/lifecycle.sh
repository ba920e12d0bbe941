#!/usr/bin/env bash
# lifecycle.sh: builds the packages twice (this version, then a later one whose settings template
# changed), then installs, upgrades and purges them with apt and dpkg, as an administrator would,
# and checks the settings, their password, the service user's files and the databases at each step.
#
# It installs packages and creates a system user: scripts/fresh-root-check runs it as root inside
# a throwaway Debian root, with KOLVANE_THROWAWAY_ROOT=1; it refuses to run without it.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 2
[ "${KOLVANE_THROWAWAY_ROOT:-}" = 1 ] || {
  echo "lifecycle.sh: installs and purges packages; run it through scripts/fresh-root-check" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || { echo "lifecycle.sh: must run as root" >&2; exit 2; }

INI=/etc/kolvane/Kolvane_srv.ini
DEBS=/root/kolvane-debs
LOG=$(mktemp -d /tmp/kolvane-lifecycle.XXXXXX)
# shellcheck source=tests/packaging/checks.sh
. tests/packaging/checks.sh # the repository root, after the cd above
step() { echo "== $*"; }
die() { echo "lifecycle.sh: $*" >&2; exit 1; }

# ---- two versions of the packages ----------------------------------------------------------------
build() { # version folder
  local out=$DEBS/$1
  step "Building the packages ($1)"
  scripts/package >"$LOG/package-$1.log" 2>&1 || { tail -n 30 "$LOG/package-$1.log"; die "scripts/package failed"; }
  rm -rf "$out"
  mkdir -p "$out"
  cp build/package/kolvane-srv_*.deb build/package/kolvane-client_*.deb build/package/kolvane-run_*.deb "$out/"
  ls "$out"
}
build v1
V1_VERSION=$(dpkg-parsechangelog -S Version)
V2_VERSION=${V1_VERSION%-*}-$((${V1_VERSION##*-} + 1))
NEW_COMMENT="; A line the next version of the template adds."
cp debian/changelog "$LOG/changelog" && cp packaging/Kolvane_srv.ini "$LOG/Kolvane_srv.ini"
{
  printf 'kolvane (%s) unstable; urgency=medium\n\n  * A later package whose settings template changed.\n\n' "$V2_VERSION"
  printf ' -- Kolvane maintainers <maintainers@kolvane.example>  %s\n\n' "$(date -R)"
  cat "$LOG/changelog"
} >debian/changelog
echo "$NEW_COMMENT" >>packaging/Kolvane_srv.ini
build v2
cp "$LOG/changelog" debian/changelog && cp "$LOG/Kolvane_srv.ini" packaging/Kolvane_srv.ini

# ---- helpers -------------------------------------------------------------------------------------
# apt-get or dpkg without a terminal, as an unattended upgrade runs; debconf says whenever a
# question is put, answered or not.
quiet_admin() { # log name, command...
  local name=$1
  shift
  DEBIAN_FRONTEND=noninteractive DEBCONF_DEBUG=developer "$@" </dev/null >"$LOG/$name.log" 2>&1
}
apt_install() { quiet_admin "$1" apt-get install -y "${@:2}"; }
pass_of() { sed -n 's/^Pass=//p' "$INI" 2>/dev/null | head -n1; }
is_random_pass() { [[ $1 =~ ^[A-Za-z0-9]{20,}$ ]]; }
installed_as() { [ "$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}' "$1" 2>/dev/null)" = "ii  $2" ]; }
purged() { case $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) in "" | pn* | un*) return 0 ;; esac; return 1; }
no_question() { ! grep -q "INPUT " "$LOG/$1.log" && ! grep -qi "configuration file.*modified" "$LOG/$1.log"; }
audit_clean() { [ -z "$(dpkg --audit 2>&1)" ]; }
verify_clean() {
  local out
  out=$(dpkg --verify "$@" 2>&1)
  [ -z "$out" ] && return 0
  echo "$out"
  return 1
}
user_exists() { getent passwd kolvane >/dev/null; }
owner_mode() { [ "$(stat -c '%U:%G %a' "$1")" = "$2" ]; }
log_says() { grep -qF -- "$2" "$LOG/$1.log"; }
same() { [ "$1" = "$2" ]; }
differ() { [ "$1" != "$2" ]; }
# The template with the given password: what the package writes while nobody edited the settings.
expected_ini() { sed "s/^Pass=\$/Pass=$2/" "$1"; }
settings_follow() { diff <(expected_ini "$1" "$2") "$INI" >/dev/null; }
dist_follows() { diff <(expected_ini "$1" "$2") "$INI.ucf-dist" >/dev/null; }
no_leftovers() { [ -z "$(find /etc/kolvane -name 'Kolvane_srv.ini?*' -o -name '.Kolvane_srv.ini.*' 2>/dev/null)" ]; }
ucf_knows() { [[ $(ucfq --with-colons "$INI") == *:kolvane-srv:* ]]; }
ucf_forgot() { ! grep -qF "$INI" /var/lib/ucf/hashfile 2>/dev/null && ! grep -qF "$INI" /var/lib/ucf/registry 2>/dev/null; }
enabled_for_nobody() { [ -z "$(find /etc/systemd/user -name 'kolvane-run.*' 2>/dev/null)" ]; }
WANTS=/etc/systemd/system/multi-user.target.wants/kolvane-srv.service

# The server reads the generated settings through the link beside it (and names that link), as its
# own user, and takes the password written there. It runs in a network namespace of its own, so port 9095 of the host
# is not touched.
server_takes_pass() { # password; prints what failed
  # shellcheck disable=SC2016 # expanded by the inner shell
  quiet_admin server unshare --net bash -c '
    ip link set lo up
    setpriv --reuid=kolvane --regid=kolvane --init-groups /usr/libexec/kolvane/Kolvane_srv </dev/null >"$0/server.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
      (: <>/dev/tcp/127.0.0.1/9095) 2>/dev/null && break
      sleep 0.1
    done
    ask() { # user:password -> status line of GET /checkrequest
      exec 3<>/dev/tcp/127.0.0.1/9095 || return 1
      printf "GET /checkrequest HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\nConnection: close\r\n\r\n" \
        "$(printf %s "$1" | base64 -w0)" >&3
      head -n1 <&3 | tr -d "\r"
      exec 3<&-
    }
    echo "right: $(ask "kolvane:$1")"
    echo "wrong: $(ask "kolvane:not-$1")"
    kill -TERM "$pid"
    wait "$pid"
    echo "exit: $?"
  ' "$LOG" "$1"
  local out
  out=$(cat "$LOG/server.log" "$LOG/server.out" 2>/dev/null)
  if grep -q "^right: HTTP/1.1 200" <<<"$out" && grep -q "^wrong: HTTP/1.1 401" <<<"$out" &&
    grep -q "^settings=/usr/libexec/kolvane/Kolvane_srv.ini " <<<"$out" && grep -q "^exit: 0" <<<"$out"; then
    return 0
  fi
  echo "$out"
  return 1
}

V1=("$DEBS"/v1/kolvane-{srv,client,run}_*.deb)
V2=("$DEBS"/v2/kolvane-{srv,client,run}_*.deb)
V1_SRV=("$DEBS"/v1/kolvane-srv_*.deb)
V2_SRV=("$DEBS"/v2/kolvane-srv_*.deb)
TEMPLATE_V1=$LOG/template-v1.ini
TEMPLATE_V2=$LOG/template-v2.ini
dpkg-deb --fsys-tarfile "${V1_SRV[0]}" | tar -xO ./usr/share/kolvane-srv/Kolvane_srv.ini >"$TEMPLATE_V1"
dpkg-deb --fsys-tarfile "${V2_SRV[0]}" | tar -xO ./usr/share/kolvane-srv/Kolvane_srv.ini >"$TEMPLATE_V2"
check "the later template differs by its new line" same "$(diff "$TEMPLATE_V1" "$TEMPLATE_V2" | sed -n 's/^> //p')" "$NEW_COMMENT"

# ---- first installation --------------------------------------------------------------------------
step "Installing $V1_VERSION"
apt_install install-v1 "${V1[@]}"
check "install: apt-get succeeded" test $? -eq 0
for p in kolvane-srv kolvane-client kolvane-run; do
  check "install: $p installed at $V1_VERSION" installed_as "$p" "$V1_VERSION"
done
check "install: nothing half-installed or half-configured" audit_clean
check "install: no question asked" no_question install-v1
check "install: the system user kolvane" user_exists
check "install: settings root:kolvane 0640" owner_mode "$INI" "root:kolvane 640"
PASS1=$(pass_of)
check "install: a random password in the settings" is_random_pass "$PASS1"
check "install: the settings are the template with that password" settings_follow "$TEMPLATE_V1" "$PASS1"
check "install: says a password was written" log_says install-v1 "a random password was written to $INI"
check "install: ucf keeps the settings for kolvane-srv" ucf_knows
check "install: the link beside the program reaches the settings" same "$(readlink -f /usr/libexec/kolvane/Kolvane_srv.ini)" "$INI"
check "install: the server, as kolvane, reads them and takes that password" server_takes_pass "$PASS1"
check "install: state folder for SQLite destinations" owner_mode /var/lib/kolvane "kolvane:kolvane 750"
check "install: the nightly user units" test -f /usr/lib/systemd/user/kolvane-run.timer
check "install: the nightly user units are enabled for nobody" enabled_for_nobody
check "install: the service is enabled at boot" test -L "$WANTS"
check "install: dpkg --verify clean" verify_clean kolvane-srv kolvane-client kolvane-run
for m in man8/Kolvane_srv.8 man1/Kolvane_client.1 man1/Kolvane_run.1; do
  check "install: manual page $m" test -f "/usr/share/man/$m.gz"
done

# What the service leaves in its state folder: a destination database and the user's password key.
sqlite3 /var/lib/kolvane/dest.db "CREATE TABLE notas (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO notas VALUES (1, 'kept');"
chown kolvane:kolvane /var/lib/kolvane/dest.db
runuser -u kolvane -- sh -c 'mkdir -p /var/lib/kolvane/.config/kolvane && head -c 32 /dev/urandom >/var/lib/kolvane/.config/kolvane/password.key'

# ---- unattended upgrade, settings as the package wrote them --------------------------------------
step "Upgrading to $V2_VERSION (settings not edited)"
apt_install upgrade-v2 "${V2[@]}"
check "upgrade: apt-get succeeded" test $? -eq 0
check "upgrade: kolvane-srv at $V2_VERSION" installed_as kolvane-srv "$V2_VERSION"
check "upgrade: nothing half-installed or half-configured" audit_clean
check "upgrade: no question asked" no_question upgrade-v2
check "upgrade: the password is kept" same "$(pass_of)" "$PASS1"
check "upgrade: the settings follow the new template" settings_follow "$TEMPLATE_V2" "$PASS1"
check "upgrade: no copies left beside the settings" no_leftovers
check "upgrade: settings root:kolvane 0640" owner_mode "$INI" "root:kolvane 640"
check "upgrade: dpkg --verify clean" verify_clean kolvane-srv kolvane-client kolvane-run
check "upgrade: the server takes the kept password" server_takes_pass "$PASS1"

# ---- purge ---------------------------------------------------------------------------------------
step "Purging kolvane-srv"
quiet_admin purge-1 apt-get purge -y kolvane-srv
check "purge: apt-get succeeded" test $? -eq 0
check "purge: kolvane-srv gone" purged kolvane-srv
check "purge: the service no longer enabled" test ! -e "$WANTS"
check "purge: /etc/kolvane gone" test ! -e /etc/kolvane
check "purge: ucf forgot the settings" ucf_forgot
check "purge: the service user's password key gone" test ! -e /var/lib/kolvane/.config
check "purge: the database is kept" same "$(sqlite3 /var/lib/kolvane/dest.db 'SELECT v FROM notas WHERE id = 1')" kept
check "purge: says where the databases remain and how to remove them" \
  log_says purge-1 "the databases and other files below /var/lib/kolvane were kept; remove them with 'rm -r /var/lib/kolvane'"
check "purge: the system user stays (files may still be its own)" user_exists

# ---- settings edited by the administrator -------------------------------------------------------
step "Installing $V1_VERSION again, editing the settings, upgrading to $V2_VERSION"
apt_install install-v1-again "${V1_SRV[@]}"
check "reinstall: apt-get succeeded" test $? -eq 0
PASS2=$(pass_of)
check "reinstall: a random password" is_random_pass "$PASS2"
check "reinstall: a new one (the purge left nothing behind)" differ "$PASS2" "$PASS1"
check "reinstall: the settings follow the template" settings_follow "$TEMPLATE_V1" "$PASS2"
sed -i 's/^\[srv\]$/[srv]\nMaxRows=1000/' "$INI"
EDITED=$(cat "$INI")
apt_install upgrade-edited "${V2_SRV[@]}"
check "upgrade of edited settings: apt-get succeeded" test $? -eq 0
check "upgrade of edited settings: kolvane-srv at $V2_VERSION" installed_as kolvane-srv "$V2_VERSION"
check "upgrade of edited settings: nothing half-configured" audit_clean
check "upgrade of edited settings: no question asked" no_question upgrade-edited
check "upgrade of edited settings: the file is the administrator's, untouched" same "$(cat "$INI")" "$EDITED"
check "upgrade of edited settings: the package's version waits beside it with the same password" \
  dist_follows "$TEMPLATE_V2" "$PASS2"
check "upgrade of edited settings: that copy is root:kolvane 0640" owner_mode "$INI.ucf-dist" "root:kolvane 640"

step "Deleting the settings and reinstalling"
rm -f "$INI"
apt_install reinstall-deleted --reinstall "${V2_SRV[@]}"
check "deleted settings: apt-get succeeded" test $? -eq 0
check "deleted settings: no question asked" no_question reinstall-deleted
PASS3=$(pass_of)
check "deleted settings: made again with a random password" is_random_pass "$PASS3"
check "deleted settings: follow the template" settings_follow "$TEMPLATE_V2" "$PASS3"

# ---- upgrade from the packages CPack built ------------------------------------------------------
# Those shipped the settings as a dpkg conffile, which their postinst edited to put the password.
# A stand-in with their control data, maintainer scripts and files (the program a placeholder) is
# made from the last commit that had them.
step "Upgrading from the CPack-built 0.1.0 to $V1_VERSION"
old_package() {
  local commit out=$LOG/cpack/tree f
  commit=$(git log -1 --format=%H -- packaging/srv/conffiles)^
  rm -rf "$LOG/cpack" && mkdir -p "$out/DEBIAN" "$out/etc/kolvane" "$out/usr/lib/systemd/system" \
    "$out/usr/libexec/kolvane" "$out/usr/bin" || return 1
  for f in postinst postrm prerm conffiles; do git show "$commit:packaging/srv/$f" >"$out/DEBIAN/$f" || return 1; done
  chmod 755 "$out/DEBIAN/postinst" "$out/DEBIAN/postrm" "$out/DEBIAN/prerm"
  git show "$commit:packaging/Kolvane_srv.ini" >"$out/etc/kolvane/Kolvane_srv.ini" || return 1
  git show "$commit:packaging/kolvane-srv.service" >"$out/usr/lib/systemd/system/kolvane-srv.service" || return 1
  printf '#!/bin/sh\nexit 0\n' >"$out/usr/libexec/kolvane/Kolvane_srv" && chmod 755 "$out/usr/libexec/kolvane/Kolvane_srv"
  ln -s ../libexec/kolvane/Kolvane_srv "$out/usr/bin/Kolvane_srv"
  ln -s /etc/kolvane/Kolvane_srv.ini "$out/usr/libexec/kolvane/Kolvane_srv.ini"
  printf 'Package: kolvane-srv\nVersion: 0.1.0\nArchitecture: %s\nMaintainer: Kolvane maintainers <kolvane@localhost>\nDepends: adduser\nSection: database\nPriority: optional\nDescription: Kolvane replication server\n Receives packets of table rows over HTTP.\n' \
    "$(dpkg --print-architecture)" >"$out/DEBIAN/control"
  dpkg-deb -b "$out" "$LOG/cpack/kolvane-srv_0.1.0.deb" >/dev/null
}
check "cpack: a stand-in of the CPack package" old_package
quiet_admin purge-before-cpack apt-get purge -y kolvane-srv
check "cpack: the server package purged first" purged kolvane-srv
quiet_admin install-cpack dpkg -i "$LOG/cpack/kolvane-srv_0.1.0.deb"
check "cpack: installed" installed_as kolvane-srv 0.1.0
PASS4=$(pass_of)
check "cpack: its postinst wrote a random password" is_random_pass "$PASS4"
sed -i 's/^\[srv\]$/[srv]\nMaxRows=2000/' "$INI"
EDITED=$(cat "$INI")
apt_install upgrade-cpack "${V1_SRV[@]}"
check "cpack upgrade: apt-get succeeded" test $? -eq 0
check "cpack upgrade: kolvane-srv at $V1_VERSION" installed_as kolvane-srv "$V1_VERSION"
check "cpack upgrade: nothing half-configured" audit_clean
check "cpack upgrade: no question asked" no_question upgrade-cpack
check "cpack upgrade: the settings are kept as they were, password and edits" same "$(cat "$INI")" "$EDITED"
check "cpack upgrade: dpkg no longer holds them as a conffile" same "$(dpkg-query -W -f='${Conffiles}' kolvane-srv)" ""
check "cpack upgrade: ucf keeps them now" ucf_knows
check "cpack upgrade: the unit moved to /lib/systemd/system, still there" test -f /lib/systemd/system/kolvane-srv.service
check "cpack upgrade: dpkg --verify clean" verify_clean kolvane-srv
check "cpack upgrade: the server takes the kept password" server_takes_pass "$PASS4"

step "Purging everything"
quiet_admin purge-2 apt-get purge -y kolvane-srv kolvane-client kolvane-run
check "purge all: apt-get succeeded" test $? -eq 0
check "purge all: /etc/kolvane gone, with the package's copies" test ! -e /etc/kolvane
check "purge all: the database is still kept" same "$(sqlite3 /var/lib/kolvane/dest.db 'SELECT v FROM notas WHERE id = 1')" kept
check "purge all: nothing half-installed" audit_clean

echo "lifecycle: $passes passed, $failures failed (logs in $LOG)"
[ "$failures" -eq 0 ]
