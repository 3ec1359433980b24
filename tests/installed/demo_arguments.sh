#!/usr/bin/env bash
# How scripts/demo takes its arguments, on a copy of it whose install-deps,
# build and run-example only say that they ran: help and unknown options,
# pages refused before anything is installed or built, and pages passed on.
# Usage: tests/installed/demo_arguments.sh SCRATCH-DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: tests/installed/demo_arguments.sh SCRATCH-DIR" >&2; exit 2; }
source_root=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$1"
mkdir -p "$1"
scratch=$(cd "$1" && pwd)

repo=$scratch/repo
mkdir -p "$repo/scripts"
cp "$source_root/scripts/demo" "$repo/scripts/demo"
for stub in install-deps build run-example; do
  printf '#!/bin/sh\necho "ran: %s $*"\n' "$stub" >"$repo/scripts/$stub"
done
echo 'echo "JSON workflow completed successfully!"' >>"$repo/scripts/run-example"
chmod +x "$repo/scripts/"*

pages=$scratch/pages
mkdir -p "$pages/a directory"
printf 'Q1: x = 5\n' >"$pages/good.txt"
printf 'Q2: Area = 78.5 cm\xc2\xb2\n' >"$pages/-dash.txt"
printf 'Q1: y\n' >"$pages/--help"
: >"$pages/empty.txt"
printf ' \n\t\n' >"$pages/blank.txt"
printf 'PK\003\004\000\000binary' >"$pages/archive.zip"
printf 'Q1: caf\xe9\n' >"$pages/latin1.txt"
mkfifo "$pages/fifo"
ln -s "$pages/gone.txt" "$pages/dangling.txt"

failures=0
# expect EXIT RAN PATTERN ARG...: scripts/demo ARG... run in the pages folder
# exits with EXIT, prints PATTERN (a grep -E pattern), and ran the install
# and build steps when RAN is "ran".
expect() {
  local exit_wanted=$1 ran=$2 pattern=$3 output status=0
  shift 3
  output=$(cd "$pages" && "$repo/scripts/demo" "$@" 2>&1) || status=$?
  local problem=
  [ "$status" -eq "$exit_wanted" ] || problem="exit $status, not $exit_wanted"
  grep -qE -- "$pattern" <<<"$output" || problem="${problem:+$problem; }no line matches: $pattern"
  if [ "$ran" = ran ] && ! grep -q '^ran: build ' <<<"$output"; then
    problem="${problem:+$problem; }nothing was built"
  elif [ "$ran" != ran ] && grep -q '^ran: ' <<<"$output"; then
    problem="${problem:+$problem; }it went on to install or build"
  fi
  if [ -n "$problem" ]; then
    printf 'scripts/demo %s: %s\n%s\n' "$*" "$problem" "$output" >&2
    failures=$((failures + 1))
  fi
}

expect 0 no '^Usage: scripts/demo \[--\] \[PAGE.txt...\]$' --help
expect 0 no '^Usage: scripts/demo' -h
expect 0 no '^Usage: scripts/demo' good.txt --help
expect 2 no "unknown option '--pages'" --pages good.txt
expect 2 no '^Usage: scripts/demo' -x
expect 1 no "page 'missing.txt' does not exist" missing.txt
expect 1 no "page 'dangling.txt' is a broken symbolic link" dangling.txt
expect 1 no "page 'a directory' is a directory" "a directory"
expect 1 no "page 'empty.txt' is empty" good.txt empty.txt
expect 1 no "page 'blank.txt' holds only white space" blank.txt
expect 1 no "page 'archive.zip' is not a text file \(it holds control bytes" archive.zip
expect 1 no "page 'latin1.txt' is not a text file \(it is not valid UTF-8\)" latin1.txt
expect 1 no "page 'fifo' is not a regular file" fifo
expect 1 no "page 'empty.txt' is empty" missing.txt empty.txt
expect 1 no "page 'missing.txt' does not exist" missing.txt empty.txt
expect 1 no "page '-x' does not exist" -- -x
expect 0 ran '^ran: run-example build-release$'
expect 0 ran "^ran: run-example build-release $pages/good.txt $pages/-dash.txt$" good.txt -- -dash.txt
expect 0 ran "^ran: run-example build-release $pages/--help$" -- --help

if [ "$failures" -ne 0 ]; then
  echo "demo_arguments: $failures case(s) failed" >&2
  exit 1
fi
echo "demo_arguments: every case passed"
