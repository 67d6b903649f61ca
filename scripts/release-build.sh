# Sourced by scripts/run and scripts/soak: the optimised build of the
# client and the stand-ins in $build, configured as both need it.

# Builds TARGET... in the release build, saying so when there is work to do.
# On a terminal the build shows its own progress; elsewhere (a log, a pipe)
# its output goes to a log file and a line every few seconds tells the steps
# done of the steps in all, so a long first build never looks hung.
build_targets() {
  mkdir -p "$build"
  if [[ ! -f "$build/build.ninja" ]]; then
    echo "${prog:-run}: building the optimised client (about 10 minutes the first time)…"
    announced=1
  fi
  # Configured once per folder and set of options: afterwards ninja runs
  # cmake again by itself when a CMakeLists.txt changes, and a start saves
  # the seconds of a configure.
  local options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DNORLA_BENCH=OFF
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)
  if [[ ! -f "$build/build.ninja" || "$(cat "$build/run-configure.options" 2>/dev/null)" != "${options[*]}" ]]; then
    rm -f "$build/run-configure.options"
    if ! cmake -S . -B "$build" "${options[@]}" >"$build/run-configure.log" 2>&1; then
      cat "$build/run-configure.log" >&2
      exit 1
    fi
    echo "${options[*]}" >"$build/run-configure.options"
  fi
  if ninja -C "$build" -n "$@" | grep -q '^ninja: no work to do'; then return 0; fi
  [[ -n "${announced:-}" ]] || echo "${prog:-run}: building the optimised client…"
  if [[ -t 1 ]]; then
    cmake --build "$build" --target "$@"
    return
  fi
  local log="$build/run-build.log" status=0 reporter
  echo "${prog:-run}: the build's output goes to $log"
  : >"$log"
  report_progress "$log" &
  reporter=$!
  cmake --build "$build" --target "$@" >"$log" 2>&1 || status=$?
  kill "$reporter" 2>/dev/null || true
  wait "$reporter" 2>/dev/null || true
  if ((status)); then
    tail -n 40 "$log" >&2
    exit 1
  fi
  echo "${prog:-run}: build done ($(last_step "$log"))"
}

# The last "[done/all]" step ninja wrote to LOG, as "N of M steps".
last_step() {
  grep -ao '^\[[0-9]*/[0-9]*\]' "$1" 2>/dev/null | tail -n 1 | sed 's/\[\([0-9]*\)\/\([0-9]*\)\]/\1 of \2 steps/'
}

# Every 10 s, the steps the build in LOG has done so far.
report_progress() {
  local step
  while sleep 10 && kill -0 $$ 2>/dev/null; do
    step=$(last_step "$1")
    echo "${prog:-run}: building: ${step:-starting}"
  done
}

