# shellcheck shell=bash
# Helpers shared by the CI scripts; sourced, not run.

ci_log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*"; }
ci_die() { ci_log "error: $*" >&2; exit 1; }

# Puts pyenv on PATH, or fails.
ci_find_pyenv() {
  command -v pyenv >/dev/null && return
  local dir
  for dir in "${PYENV_ROOT:-}" "$HOME/.pyenv"; do
    if [[ -n $dir && -x $dir/bin/pyenv ]]; then
      export PATH="$dir/bin:$PATH"
      return
    fi
  done
  ci_die "pyenv not found"
}

# Both test runners at once must not take more than this many compile jobs.
ci_compile_jobs() {
  local n
  n=$(nproc)
  if ((n > 2)); then echo 2; else echo "$n"; fi
}

# Copies the checkout's tracked and untracked-but-not-ignored files, so a
# local run tests the work tree as it stands and never drags build output in.
ci_copy_tree() {  # SRC DEST
  local src=$1 dest=$2
  git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || ci_die "$src is not a git checkout"
  mkdir -p "$dest"
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do
      if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi
    done | tar --null -T - -cf -) | tar -xf - -C "$dest"
}

# The last closing line of each runner in LOG (empty when the runner did not finish).
ci_pytest_line() {
  { grep -aE '(([0-9]+ (passed|failed|errors?|skipped|xfailed|xpassed|deselected|warnings?))|no tests ran).* in [0-9.]+s' "$1" || true; } |
    tail -n1 | sed -E 's/^=+ //; s/ =+$//'
}
ci_ctest_line() {
  { grep -aE '([0-9]+% tests passed(, [0-9]+ tests? failed)? out of [0-9]+|No tests were found)' "$1" || true; } | tail -n1
}

# Runs the project's test command (CMD...) with its output in LOG and on the
# terminal, prints both runners' closing lines, and fails unless both ran
# tests and passed: a run that collected nothing counts as a failure.
ci_run_tests() {  # LOG CMD...
  local log=$1 rc=0 ctest pytest
  shift
  "$@" 2>&1 | tee "$log" || rc=$?
  ctest=$(ci_ctest_line "$log")
  pytest=$(ci_pytest_line "$log")
  echo "== ctest: ${ctest:-(no summary line)}"
  echo "== pytest: ${pytest:-(no summary line)}"
  if ((rc == 5)); then
    ci_log "pytest collected no tests (exit 5)"
  elif ((rc != 0)); then
    ci_log "the test command failed (exit $rc)"
  fi
  ((rc == 0)) || return "$rc"
  if [[ -z $ctest || $ctest == *"No tests were found"* || $ctest == *"out of 0" ]]; then
    ci_log "ctest ran no test"
    return 1
  fi
  if [[ -z $pytest || $pytest == *"no tests ran"* || ! $pytest =~ [0-9]+\ passed ]]; then
    ci_log "pytest passed no test"
    return 1
  fi
}

# As ci_run_tests, for a command that runs pytest alone.
ci_run_pytest() {  # LOG CMD...
  local log=$1 rc=0 pytest
  shift
  "$@" 2>&1 | tee "$log" || rc=$?
  pytest=$(ci_pytest_line "$log")
  echo "== pytest: ${pytest:-(no summary line)}"
  if ((rc != 0)); then
    ci_log "the test command failed (exit $rc)"
    return "$rc"
  fi
  if [[ -z $pytest || $pytest == *"no tests ran"* || ! $pytest =~ [0-9]+\ passed ]]; then
    ci_log "pytest passed no test"
    return 1
  fi
}
