# Shared by the bootstrap scripts (sourced, not run): root or sudo for apt, and apt-get
# calls that wait while another process holds the package manager's lock.
#   BOOTSTRAP_LOCK_WAIT_S   how long to wait for the lock in all (default 1200 s)
#   BOOTSTRAP_LOCK_RETRY_S  pause between two tries (default 10 s)
APT_SCRIPT=$(basename "$0")
LOCK_WAIT_S=${BOOTSTRAP_LOCK_WAIT_S:-1200}

# use_root WHAT: sets SUDO so that apt can run, or stops with a message naming WHAT.
use_root() {
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
      echo "$APT_SCRIPT: $1 and neither root nor sudo" >&2
      exit 1
    fi
  fi
}

# apt_locked COMMAND...: runs an apt-get command; while the package manager's lock is held
# by someone else, waits and tries again until LOCK_WAIT_S have passed.
apt_locked() {
  local deadline=$((SECONDS + LOCK_WAIT_S)) log status
  log=$(mktemp)
  while true; do
    status=0
    # Standard error goes to the log first and is shown after: a tee in a process
    # substitution could still be writing the log when grep read it.
    $SUDO apt-get -o DPkg::Lock::Timeout=60 "$@" 2>"$log" || status=$?
    cat "$log" >&2
    if [ $status -eq 0 ] || ! grep -qiE 'could not get lock|unable to acquire|lock.*held|is another process using it' "$log"; then
      rm -f "$log"
      return $status
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "$APT_SCRIPT: the package manager stayed locked for ${LOCK_WAIT_S} s" >&2
      rm -f "$log"
      return $status
    fi
    echo "$APT_SCRIPT: the package manager is busy (locked by another process); waiting" >&2
    sleep "${BOOTSTRAP_LOCK_RETRY_S:-10}"
  done
}
