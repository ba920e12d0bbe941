#!/usr/bin/env bash
# test_install.sh BUILD_DIR CMAKE CPACK
# Installs each component into a scratch DESTDIR and checks the programs, links, units and desktop
# entry are where the packages say; then builds the three packages with CPack and checks their
# file lists, control data and conffiles.
set -euo pipefail
BUILD=$1
CMAKE=$2
CPACK=$3
SCRATCH=$(mktemp -d /tmp/kolvane-install.XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT

failures=0
check() { # description, command...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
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
check "server: INI under /etc" test -f "$S/etc/kolvane/Kolvane_srv.ini"
check "server: INI has section srv" has_line "$S/etc/kolvane/Kolvane_srv.ini" "[srv]"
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

R=$SCRATCH/run
check "run: program" test -x "$R/usr/libexec/kolvane/Kolvane_run"
check "run: /usr/bin link" link_is "$R/usr/bin/Kolvane_run" ../libexec/kolvane/Kolvane_run
EX=$R/usr/share/doc/kolvane-run/examples
check "run: example service" has_line "$EX/kolvane-run.service" "ExecStart=/usr/bin/Kolvane_run --wait"
check "run: example timer" has_line "$EX/kolvane-run.timer" "Persistent=true"
check "run: the linked program answers --help" bash -c "'$R/usr/libexec/kolvane/Kolvane_run' --help | grep -q 'Exit status'"

# ---- the Debian packages ------------------------------------------------------------------------
# zstd: the test build's programs are large, and only the contents matter here.
(cd "$SCRATCH" && "$CPACK" -G DEB --config "$BUILD/CPackConfig.cmake" -B "$SCRATCH/deb" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd >/dev/null)
for name in kolvane-srv kolvane-client kolvane-run; do
  deb=$(find "$SCRATCH/deb" -maxdepth 1 -name "${name}_*.deb" 2>/dev/null | head -n1 || true)
  check "$name: package built" test -n "$deb"
  [ -n "$deb" ] || continue
  dpkg-deb -c "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' >"$SCRATCH/$name.files"
  dpkg-deb -f "$deb" Package Depends >"$SCRATCH/$name.control"
  case $name in
    kolvane-srv)
      check "$name: program" grep -qxF "./usr/libexec/kolvane/Kolvane_srv" "$SCRATCH/$name.files"
      check "$name: INI link" grep -qxF "./usr/libexec/kolvane/Kolvane_srv.ini -> /etc/kolvane/Kolvane_srv.ini" "$SCRATCH/$name.files"
      check "$name: unit" grep -qxF "./usr/lib/systemd/system/kolvane-srv.service" "$SCRATCH/$name.files"
      mkdir "$SCRATCH/control"
      dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$SCRATCH/control"
      check "$name: INI is a conffile" has_line "$SCRATCH/control/conffiles" "/etc/kolvane/Kolvane_srv.ini"
      check "$name: postinst makes the system user" grep -q "adduser --system" "$SCRATCH/control/postinst"
      check "$name: the INI is in the package" grep -qxF "./etc/kolvane/Kolvane_srv.ini" "$SCRATCH/$name.files"
      check "$name: depends on adduser" grep -q "adduser" "$SCRATCH/$name.control"
      ;;
    kolvane-client)
      check "$name: program" grep -qxF "./usr/libexec/kolvane/Kolvane_client" "$SCRATCH/$name.files"
      check "$name: desktop entry" grep -qxF "./usr/share/applications/kolvane-client.desktop" "$SCRATCH/$name.files"
      check "$name: icon" grep -qxF "./usr/share/icons/hicolor/48x48/apps/kolvane-client.png" "$SCRATCH/$name.files"
      check "$name: SQL drivers" grep -q "libqt6sql6-psql" "$SCRATCH/$name.control"
      ;;
    kolvane-run)
      check "$name: program" grep -qxF "./usr/libexec/kolvane/Kolvane_run" "$SCRATCH/$name.files"
      check "$name: /usr/bin link" grep -qxF "./usr/bin/Kolvane_run -> ../libexec/kolvane/Kolvane_run" "$SCRATCH/$name.files"
      check "$name: no server unit" bash -c "! grep -q kolvane-srv.service '$SCRATCH/$name.files'"
      ;;
  esac
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
