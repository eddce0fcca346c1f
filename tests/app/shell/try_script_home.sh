#!/usr/bin/env bash
# Runs scripts/try-app.sh with a home folder of its own and the XDG folders unset, as a user's
# shell has them, and tells every file the run left in that home: the script keeps all of the
# program's files in its scratch folder.
#   try_script_home.sh BUILD_DIR
set -uo pipefail
home="$(mktemp -d /tmp/pelko-try-home.XXXXXX)"
trap 'rm -rf "$home"' EXIT
unset XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME
rc=0
HOME="$home" bash "$(dirname "$0")/../../../scripts/try-app.sh" "$1" || rc=$?
left="$(cd "$home" && find . -mindepth 1 | sort)"
if [ -n "$left" ]; then
  echo "left in HOME:"
  printf '  %s\n' $left
  exit 1
fi
exit "$rc"
