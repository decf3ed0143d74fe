# What the Windows end-to-end scripts share; sourced, with $emulator set to cmake/wine-run.
#
#   windows_path UNIX-PATH          the file's name under Wine (drive Z: is the root folder)
#   step NAME CODE TEXT -- PROGRAM ARGUMENTS...
#                                   runs the program under Wine; it passes when it exits with
#                                   CODE and its output holds TEXT, and never when the output
#                                   shows std::terminate: every error the tool meets ends in its
#                                   own exit code and message
#   finish                          the count of steps; fails the script when one failed

failed=0
passed=0

windows_path() {
  local unix="$1"
  printf 'Z:%s' "${unix//\//\\}"
}

step() {
  local name="$1" expected="$2" needle="$3"
  shift 4
  local out code=0
  out="$("$emulator" "$@" 2>&1)" || code=$?
  if [ "$code" -eq "$expected" ] && grep -qF -- "$needle" <<<"$out" && ! grep -q "terminate called" <<<"$out"; then
    echo "ok   $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name (exit code $code, expected $expected; wanted \"$needle\")"
    sed 's/^/     | /' <<<"$out"
    failed=$((failed + 1))
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
