# shellcheck shell=bash
# Shell functions the scripts share; sourced (`. "$here/scripts/lib.sh"`),
# never run.

# require_root NAME WHY: ends the script with status 1 and
# "NAME: must run as root (WHY)" unless it runs as root.
require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1: must run as root ($2)" >&2
    exit 1
  fi
}

# copy_source FROM DIR: the project's files at FROM into DIR, as a clean
# clone has them plus any change not yet committed (outside a git work tree:
# everything but the build directories).
copy_source() {
  local from=$1 dir=$2
  mkdir -p "$dir"
  if git -C "$from" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$from" && git ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
      tar --null -T - -cf -) | tar -C "$dir" -xf -
  else
    tar -C "$from" --exclude='./build*' -cf - . | tar -C "$dir" -xf -
  fi
}
