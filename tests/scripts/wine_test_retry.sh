#!/usr/bin/env bash
# scripts/wine-test tries again only when Wine never started the program (no output,
# ended at once); a program that ran and failed is run once and its failure stands.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A stand-in for wine: behaves as told by the file "plan", one line per start.
cat >"$work/wine" <<'STUB'
#!/usr/bin/env bash
n=$(($(cat "$STUB_DIR/count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$STUB_DIR/count"
case $(sed -n "${n}p" "$STUB_DIR/plan") in
  silent) exit 1 ;;
  fail) echo "[  FAILED  ] Suite.Case"; exit 1 ;;
  pass) echo "[  PASSED  ] 1 test."; exit 0 ;;
esac
STUB
chmod +x "$work/wine"
fail=0
check() {  # plan (space separated), expected exit code, expected starts
  printf '%s\n' $1 >"$work/plan"
  rm -f "$work/count"
  STUB_DIR=$work PATH="$work:$PATH" "$src/scripts/wine-test" prog.exe >/dev/null 2>&1
  local rc=$? starts
  starts=$(cat "$work/count")
  if [ "$rc" != "$2" ] || [ "$starts" != "$3" ]; then
    echo "FAIL plan '$1': exit $rc after $starts starts, expected $2 after $3"; fail=1
  else
    echo "ok   plan '$1'"
  fi
}
check "pass" 0 1
check "fail pass" 1 1           # a real failure is not retried
check "silent pass" 0 2         # Wine did not start it: one more try
check "silent silent silent" 1 3
exit $fail
