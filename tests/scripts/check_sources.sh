#!/usr/bin/env bash
# Checks the sources the way CI does:
#   check_sources.sh shell ROOT    every shell script passes shellcheck
#   check_sources.sh format ROOT   every C++ file is formatted as ROOT/.clang-format says
set -euo pipefail
mode=$1
cd "$2"
need() { command -v "$1" >/dev/null || { echo "$1 is not installed (scripts/install-deps installs it)"; exit 1; }; }
case $mode in
shell)
  need shellcheck
  mapfile -t files < <({
    ls scripts/* .ci/*
    find tests -name '*.sh'
    find debian -maxdepth 1 \( -name '*.preinst' -o -name '*.postinst' -o -name '*.prerm' -o -name '*.postrm' \)
  } | sort)
  shellcheck "${files[@]}"
  echo "shellcheck: ${#files[@]} scripts clean"
  ;;
format)
  need clang-format
  mapfile -t files < <(find common server client tests bench \( -name '*.cpp' -o -name '*.h' \) | sort)
  clang-format --style=file --dry-run -Werror "${files[@]}"
  echo "clang-format: ${#files[@]} files formatted"
  ;;
*)
  echo "usage: $0 shell|format ROOT" >&2
  exit 2
  ;;
esac
