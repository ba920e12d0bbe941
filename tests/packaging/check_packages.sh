#!/usr/bin/env bash
# check_packages.sh DEBDIR
# Checks what the packages built by scripts/package hold: file lists, control data, maintainer
# scripts, stripped programs with their debug symbols in the -dbgsym packages, and the copyright.
# Installing, upgrading and purging them is checked in a fresh root by scripts/fresh-root-check.
set -uo pipefail
DEBDIR=$1
WORK=$(mktemp -d /tmp/kolvane-packages.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=tests/packaging/checks.sh
. "$(dirname "$0")/checks.sh"
listed() { grep -qxF -- "$2" "$WORK/$1.files"; }
not_listed() { ! grep -qF -- "$2" "$WORK/$1.files"; }
field_has() { grep -qE -- "$3" <<<"$(dpkg-deb -f "$WORK/$1.deb" "$2")"; }
field_lacks() { ! grep -qE -- "$3" <<<"$(dpkg-deb -f "$WORK/$1.deb" "$2")"; }
# The build id of an ELF file, or nothing.
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p'; }
sections() { readelf -S -W "$1" 2>/dev/null; }
has_debug_info() { [[ $(sections "$1") == *" .debug_info "* ]]; }
lacks_debug_info() { sections "$1" >/dev/null && ! has_debug_info "$1"; }
mentions() { grep -q -- "$1" "$2"; }
mentions_not() { ! grep -q -- "$1" "$2"; }

for name in kolvane-srv kolvane-client kolvane-run; do
  deb=$(find "$DEBDIR" -maxdepth 1 -name "${name}_*.deb" | head -n1)
  check "$name: package built" test -n "$deb"
  [ -n "$deb" ] || continue
  cp "$deb" "$WORK/$name.deb"
  dpkg-deb -c "$deb" | awk '{print $6 ($7 ? " " $7 " " $8 : "")}' >"$WORK/$name.files"
  mkdir -p "$WORK/$name.control" "$WORK/$name.root"
  dpkg-deb -e "$deb" "$WORK/$name.control"
  dpkg-deb -x "$deb" "$WORK/$name.root"
  root=$WORK/$name.root
  program=$(sed -n 's/^kolvane-\(srv\|client\|run\)$/\1/p' <<<"$name")
  program=Kolvane_$program

  # ---- common to the three ----
  check "$name: program in /usr/libexec/kolvane" listed "$name" "./usr/libexec/kolvane/$program"
  check "$name: /usr/bin link" listed "$name" "./usr/bin/$program -> ../libexec/kolvane/$program"
  check "$name: maintainer with a real address" field_has "$name" Maintainer '^Kolvane maintainers <maintainers@kolvane\.example>$'
  check "$name: copyright file" test -f "$root/usr/share/doc/$name/copyright"
  check "$name: machine-readable copyright" grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$root/usr/share/doc/$name/copyright"
  check "$name: changelog" test -f "$root/usr/share/doc/$name/changelog.Debian.gz"
  section=1
  [ "$name" = kolvane-srv ] && section=8
  check "$name: manual page" listed "$name" "./usr/share/man/man$section/$program.$section.gz"
  check "$name: program stripped of its debug information" lacks_debug_info "$root/usr/libexec/kolvane/$program"
  id=$(build_id "$root/usr/libexec/kolvane/$program")
  check "$name: program has a build id" test -n "$id"
  dbg=$(find "$DEBDIR" -maxdepth 1 -name "${name}-dbgsym_*.deb" | head -n1)
  check "$name: debug symbols package built" test -n "$dbg"
  if [ -n "$dbg" ] && [ -n "$id" ]; then
    mkdir -p "$WORK/$name.dbg"
    dpkg-deb -x "$dbg" "$WORK/$name.dbg"
    debug_file=$WORK/$name.dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    check "$name: debug symbols of this very program" test -f "$debug_file"
    check "$name: debug symbols hold the debug information" has_debug_info "$debug_file"
  fi
  check "$name: no dpkg conffile" test ! -s "$WORK/$name.control/conffiles"
  # Service handling belongs to the debhelper sections, which run it through deb-systemd-*.
  for script in preinst postinst prerm postrm; do
    f=$WORK/$name.control/$script
    [ -f "$f" ] || continue
    sed '/^# Automatically added by/,/^# End automatically added section/d' "$f" >"$f.own"
    check "$name: $script calls no systemctl of its own" mentions_not systemctl "$f.own"
  done

  case $name in
  kolvane-srv)
    check "$name: INI link beside the program" listed "$name" "./usr/libexec/kolvane/Kolvane_srv.ini -> /etc/kolvane/Kolvane_srv.ini"
    check "$name: INI template" listed "$name" "./usr/share/kolvane-srv/Kolvane_srv.ini"
    check "$name: no file under /etc (the settings are generated)" not_listed "$name" "./etc/"
    check "$name: unit" listed "$name" "./lib/systemd/system/kolvane-srv.service"
    check "$name: README the unit names, uncompressed" listed "$name" "./usr/share/doc/kolvane-srv/README.md"
    check "$name: depends on adduser" field_has "$name" Depends '(^|, )adduser(,|$)'
    check "$name: depends on ucf" field_has "$name" Depends '(^|, )ucf(,|$)'
    check "$name: depends on no SQL driver" field_lacks "$name" Depends 'libqt6sql6-|tdsodbc'
    check "$name: recommends the SQLite driver first" field_has "$name" Recommends '^libqt6sql6-sqlite \|'
    check "$name: suggests the SQL Server ODBC driver" field_has "$name" Suggests '(^|, )tdsodbc(,|$)'
    check "$name: postinst makes the system user" grep -q "adduser --system" "$WORK/$name.control/postinst"
    check "$name: postinst hands the settings to ucf" grep -qF "ucfr kolvane-srv \"\$INI\"" "$WORK/$name.control/postinst"
    check "$name: postinst enables and starts the unit through debhelper" \
      grep -q "deb-systemd-helper enable 'kolvane-srv.service'" "$WORK/$name.control/postinst"
    check "$name: postrm forgets the settings in ucf on purge" grep -qF "ucf --purge \"\$INI\"" "$WORK/$name.control/postrm"
    check "$name: unit shipped is the hardened one" grep -qx "ProtectSystem=strict" "$root/lib/systemd/system/kolvane-srv.service"
    ;;
  kolvane-client)
    check "$name: desktop entry" listed "$name" "./usr/share/applications/kolvane-client.desktop"
    check "$name: icon" listed "$name" "./usr/share/icons/hicolor/48x48/apps/kolvane-client.png"
    check "$name: SQL drivers" field_has "$name" Depends 'libqt6sql6-psql'
    check "$name: copyright states the icon's licence" \
      grep -qx "License: CC-BY-SA-3.0-US or LGPL-3" "$root/usr/share/doc/$name/copyright"
    check "$name: copyright holds the full CC-BY-SA-3.0-US text" \
      grep -q "Attribution-ShareAlike 3.0 United States" "$root/usr/share/doc/$name/copyright"
    ;;
  kolvane-run)
    check "$name: user service" listed "$name" "./usr/lib/systemd/user/kolvane-run.service"
    check "$name: user timer" listed "$name" "./usr/lib/systemd/user/kolvane-run.timer"
    check "$name: no server unit" not_listed "$name" "kolvane-srv.service"
    ;;
  esac
done

echo "packages: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
