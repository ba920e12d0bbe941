#!/usr/bin/env bash
# test_install.sh BUILD_DIR CMAKE
# Installs each component into a scratch DESTDIR and checks the programs, links, units, manual pages
# and desktop entry are where the packages (debian/*.install) take them from. What the built
# packages hold is checked by tests/packaging/check_packages.sh, after scripts/package.
set -euo pipefail
BUILD=$1
CMAKE=$2
SCRATCH=$(mktemp -d /tmp/kolvane-install.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT

# shellcheck source=tests/packaging/checks.sh
. "$(dirname "$0")/../packaging/checks.sh"
link_is() { [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ]; }
has_line() { grep -qxF -- "$2" "$1"; }

# ---- cmake --install, one component at a time ---------------------------------------------------
for component in server client run; do
  DESTDIR=$SCRATCH/$component "$CMAKE" --install "$BUILD" --prefix /usr --component "$component" >/dev/null
done

S=$SCRATCH/server
check "server: program in /usr/libexec/kolvane" test -x "$S/usr/libexec/kolvane/Kolvane_srv"
check "server: /usr/bin link" link_is "$S/usr/bin/Kolvane_srv" ../libexec/kolvane/Kolvane_srv
check "server: INI beside the program links to /etc" \
  link_is "$S/usr/libexec/kolvane/Kolvane_srv.ini" /etc/kolvane/Kolvane_srv.ini
TEMPLATE=$S/usr/share/kolvane-srv/Kolvane_srv.ini
check "server: INI template in /usr/share/kolvane-srv" test -f "$TEMPLATE"
check "server: INI template has section srv" has_line "$TEMPLATE" "[srv]"
check "server: INI template leaves the password to the package" has_line "$TEMPLATE" "Pass="
check "server: nothing installed under /etc (the package generates the settings)" test ! -e "$S/etc"
check "server: manual page" test -f "$S/usr/share/man/man8/Kolvane_srv.8"
UNIT=$S/usr/lib/systemd/system/kolvane-srv.service
check "server: unit installed" test -f "$UNIT"
check "server: unit runs the program beside its INI" has_line "$UNIT" "ExecStart=/usr/libexec/kolvane/Kolvane_srv"
check "server: unit's own user" has_line "$UNIT" "User=kolvane"
check "server: unit restarts it after a failure only (a failed start exits 1, a stop 0)" has_line "$UNIT" "Restart=on-failure"
check "server: unit wanted at boot" has_line "$UNIT" "WantedBy=multi-user.target"
check "server: nothing of the client" test ! -e "$S/usr/libexec/kolvane/Kolvane_client"

C=$SCRATCH/client
check "client: program" test -x "$C/usr/libexec/kolvane/Kolvane_client"
check "client: /usr/bin link" link_is "$C/usr/bin/Kolvane_client" ../libexec/kolvane/Kolvane_client
DESKTOP=$C/usr/share/applications/kolvane-client.desktop
check "client: desktop entry" test -f "$DESKTOP"
check "client: desktop entry starts the linked program" has_line "$DESKTOP" "Exec=Kolvane_client"
check "client: desktop entry's icon installed" has_line "$DESKTOP" "Icon=kolvane-client"
check "client: icon is a PNG" bash -c "head -c 4 '$C/usr/share/icons/hicolor/48x48/apps/kolvane-client.png' | grep -q PNG"
check "client: no server INI" test ! -e "$C/etc/kolvane"
check "client: manual page" test -f "$C/usr/share/man/man1/Kolvane_client.1"

R=$SCRATCH/run
check "run: program" test -x "$R/usr/libexec/kolvane/Kolvane_run"
check "run: /usr/bin link" link_is "$R/usr/bin/Kolvane_run" ../libexec/kolvane/Kolvane_run
UU=$R/usr/lib/systemd/user
check "run: user service" has_line "$UU/kolvane-run.service" "ExecStart=/usr/bin/Kolvane_run --wait"
check "run: user timer" has_line "$UU/kolvane-run.timer" "Persistent=true"
check "run: user timer wanted by timers.target once enabled" has_line "$UU/kolvane-run.timer" "WantedBy=timers.target"
check "run: manual page" test -f "$R/usr/share/man/man1/Kolvane_run.1"
check "run: the linked program answers --help" bash -c "'$R/usr/libexec/kolvane/Kolvane_run' --help | grep -q 'Exit status'"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
