# shellcheck shell=bash
# Sourced by scripts/test and scripts/demo before any long step: they install Debian packages and
# start servers, which takes root or sudo without a password.
#
#   kolvane_preflight NAME   sets the array KOLVANE_SUDO (empty for root, sudo -n otherwise), or
#                            says what is missing and exits 1

# shellcheck disable=SC2034 # KOLVANE_SUDO is for the scripts that source this
kolvane_preflight() {
  KOLVANE_SUDO=()
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    KOLVANE_SUDO=(sudo -n)
    return 0
  fi
  echo "$1: needs root, or sudo without a password, to install Debian packages and start servers." >&2
  echo "$1: run it as root (or allow this user sudo without a password) and run again." >&2
  exit 1
}
