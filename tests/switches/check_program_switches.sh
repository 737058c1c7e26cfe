#!/usr/bin/env bash
# Proves that the program a plain configuration builds (`cmake -S . -B x`, tests on by default)
# ignores the test-only switches, without building that program:
#  1. the link lists CMake generated for this configuration: `kavra` links the "off" answer,
#     and neither it nor a library it links carries the "on" answer or a test compile
#     definition;
#  2. a probe linked with the same "off" answer keeps the product's site address with
#     KAVRA_SITE set.
# usage: check_program_switches.sh LINKS_FILE PROBE
set -uo pipefail
links=$1
probe=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

field() { sed -n "s/^$1: //p" "$links"; }

[ -f "$links" ] || { echo "FAIL: no link list at $links"; exit 1; }
program=$(field "kavra links")
case ";$program;" in
  *";kavra_switches_off;"*) ;;
  *) fail "kavra does not link kavra_switches_off: $program" ;;
esac
for name in "kavra links" "kavra_desktop links" "kavra_backend links"; do
  case ";$(field "$name");" in
    *kavra_switches_on*|*kavra_test_support*) fail "$name the test switches: $(field "$name")" ;;
  esac
done
for name in "kavra definitions" "kavra_desktop definitions" "kavra_backend definitions"; do
  case "$(field "$name")" in
    *KAVRA_TEST*) fail "$name hold a test definition: $(field "$name")" ;;
  esac
done

if ! site=$(KAVRA_SITE=http://127.0.0.1:9/ "$probe"); then
  fail "with the switches off, KAVRA_SITE changed the site address to: $site"
fi

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "program switches: off"
