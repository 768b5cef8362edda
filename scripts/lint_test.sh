#!/bin/sh
# Shows that scripts/lint.sh fails, naming file and line, on what it is there
# to stop: a scratch copy of the sources gets an empty catch block, then a
# plugin-to-plugin include, and the check must pass before and fail after each.
set -eu
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/lint-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$root"
find core native main -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' \) -print | tar -cf - -T - scripts | tar -xf - -C "$scratch"

fail() {
  echo "lint_test: $*" >&2
  exit 1
}
# Expects the check to fail with a finding of the rule at file:line.
expect_finding() {
  if out=$("$scratch/scripts/lint.sh" "$scratch"); then fail "no failure for $2 at $1"; fi
  echo "$out" | grep -qF "$1: $2:" || fail "no finding $1: $2 in: $out"
}

"$scratch/scripts/lint.sh" "$scratch" >/dev/null || fail "the unchanged copy does not pass"

# An empty catch block in product code.
f=core/common/runtime/task.cc
cp "$scratch/$f" "$scratch/$f.orig"
line=$(($(wc -l <"$scratch/$f") + 2))
printf '\nvoid LintProbe() {\n  try {\n    tolvan::Go("x", [] {});\n  } catch (const std::exception&) {\n  }\n}\n' >>"$scratch/$f"
expect_finding "$f:$((line + 3))" empty-catch
mv "$scratch/$f.orig" "$scratch/$f"

# One plugin including another's header.
f=core/plugins/tolvan-plugin-redis/core/keys_handle.cc
sed -i '1a #include "core/plugins/tolvan-plugin-docker/core/docker.h"' "$scratch/$f"
expect_finding "$f:2" plugin-include

echo "lint_test: ok"
