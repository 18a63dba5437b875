#!/usr/bin/env bash
# Makes the stage of an older build of the core for bench_build.py's --old:
# a git worktree of COMMIT (default 96b2bad, the last build before every
# output went through the one project writer) under this repository's
# build/, sharing this repository's environment, and a quick build of all
# modules there. Prints the stage directory on its last line, relative to
# this checkout where it lies in it.
#   bench/build/make_old_stage.sh [COMMIT [WORKTREE]]
# Run again, it rebuilds what changed; remove the worktree with
#   git worktree remove --force WORKTREE
set -euo pipefail
root=$(realpath "$(dirname "$0")/../..")
commit=${1:-96b2bad}
tree=$(realpath -m "${2:-$root/build/old-$commit}")
if [ ! -d "$tree" ]; then
  git -C "$root" worktree add --detach "$tree" "$commit" >&2
fi
# The environment is shared: the stand-ins and the build tools are today's.
[ -e "$tree/.venv" ] || ln -s "$(realpath "$root/.venv")" "$tree/.venv"
# A quick build stages every module; --co collects the tests without running them.
(cd "$tree" && ./dev quick --co -qq -p no:cacheprovider >&2)
stage=$tree/build/quick/stage
echo "${stage#"$root"/}"
