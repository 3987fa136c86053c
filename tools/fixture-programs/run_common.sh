# Sourced by the run_*.sh scripts: the arguments every one takes, a scratch HOME and log
# directory removed at exit, none of the caller's installation, log or listed settings, and
# the failure report.
#   source "$(dirname "$0")/run_common.sh" NAME [VARIABLE...]
# sets scratch and log, and unsets each VARIABLE given.
vd_name=$1
shift
scratch=$(mktemp -d "/tmp/vd-$vd_name-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
unset GAME_PC_DIR TARSEL_LOG_FILE TARSEL_DEBUG APPDATA "$@"
export HOME=$scratch VD_LOG_DIR=$scratch/logs SDL_AUDIODRIVER=dummy
log=$scratch/run.log

show_log() {
  echo "---- vdnative output${1:+ ($1)} ----"
  tail -n 60 "$log"
}

fail() {
  show_log
  echo "FAIL: $1"
  exit 1
}
