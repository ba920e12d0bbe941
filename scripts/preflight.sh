# shellcheck shell=bash
# Sourced by scripts/test, scripts/converge and scripts/demo before any long step: they install
# Debian packages and start servers (scripts/demo only installs, and asks only when something is
# missing), which takes root or sudo without a password.
#
#   kolvane_preflight NAME [WHY]   sets the array KOLVANE_SUDO (empty for root, sudo -n otherwise),
#                                  or says what is missing and exits 1; WHY says what root is for
#                                  (default: to install Debian packages and start servers)

# shellcheck disable=SC2034 # KOLVANE_SUDO is for the scripts that source this
kolvane_preflight() {
  local why=${2:-to install Debian packages and start servers}
  KOLVANE_SUDO=()
  [ "$(id -u)" -eq 0 ] && return 0
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    KOLVANE_SUDO=(sudo -n)
    return 0
  fi
  echo "$1: needs root, or sudo without a password, $why." >&2
  echo "$1: run it as root (or allow this user sudo without a password) and run again." >&2
  exit 1
}
