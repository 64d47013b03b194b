#!/usr/bin/env bash
# A release-type build must not trust the public development key unless told so loudly;
# a build with its own key needs no opt-in. Each case configures a fresh build folder.
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

configure() {  # name, expected outcome (ok|fail), cmake arguments...
  local name=$1 want=$2
  shift 2
  if cmake -S "$src" -B "$work/$name" -G Ninja -DTARNOK_PARTS="base;crypto;release" -DBUILD_TESTING=OFF "$@" \
      >"$work/$name.log" 2>&1; then got=ok; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: configure ${got}ed, expected $want"; sed 's/^/  /' "$work/$name.log"; fail=1
  else
    echo "ok   $name"
  fi
}

other_key=$(python3 -c 'import base64; print(base64.b64encode(bytes(range(32))).decode())')
configure release-dev-key fail -DCMAKE_BUILD_TYPE=Release
grep -q "TARNOK_RELEASE_KEY_1" "$work/release-dev-key.log" && grep -q "TARNOK_TRUST_DEV_KEY" "$work/release-dev-key.log" \
  || { echo "FAIL the refusal does not name the settings"; fail=1; }
configure release-opt-in ok -DCMAKE_BUILD_TYPE=Release -DTARNOK_TRUST_DEV_KEY=ON
grep -q "DEVELOPMENT release key" "$work/release-opt-in.log" || { echo "FAIL the opt-in is not announced"; fail=1; }
configure release-own-key ok -DCMAKE_BUILD_TYPE=Release -DTARNOK_RELEASE_KEY_1="$other_key"
configure debug-dev-key ok -DCMAKE_BUILD_TYPE=Debug
exit $fail
