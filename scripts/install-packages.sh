#!/usr/bin/env bash
# Installs those of the named Debian packages that are not installed yet,
# through apt (as root, or through sudo). Used by scripts/setup.sh, by the
# benchmarks for their peers (bench/lib.sh) and by scripts/fuzz.sh.
#
#   scripts/install-packages.sh PACKAGE...
#
# Nothing it installs starts a service or takes a port, neither now nor at
# the next boot: some packages (nginx, which the benchmarks compare against)
# start a service of their own that would hold a port for good, 80 for nginx,
# the address where the launcher asks its vendor last. During the install a
# policy-rc.d refuses every start, and the units the install enabled are
# disabled afterwards; the benchmarks run such programs themselves, with their
# own settings.
set -euo pipefail

missing=()
for p in "$@"; do
  # Compared whole, not piped into grep -q: under pipefail a grep that stops
  # at its match can fail the writer with a broken pipe.
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ]; then exec sudo -- "$(realpath "$0")" "${missing[@]}"; fi

policy=/usr/sbin/policy-rc.d
aside="$policy.before-launcher-install"
marker="# written by the launcher's scripts/install-packages.sh"
# A policy of this machine's own is kept aside and put back afterwards; one
# left by an interrupted run of this script is ours and is simply replaced.
if [ -e "$policy" ] && ! grep -qxF "$marker" "$policy" && [ ! -e "$aside" ]; then
  mv "$policy" "$aside"
fi
restore_policy() {
  if [ -e "$aside" ]; then mv -f "$aside" "$policy"; else rm -f "$policy"; fi
}
trap restore_policy EXIT
printf '#!/bin/sh\n%s\n# No service starts while packages are installed.\nexit 101\n' "$marker" >"$policy"
chmod 755 "$policy"

enabled_units() {
  command -v systemctl >/dev/null || return 0
  systemctl list-unit-files --state=enabled --type=service,socket,timer,path --no-legend 2>/dev/null |
    awk '{print $1}' | sort
}
before="$(enabled_units)"

echo "Installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"

newly_enabled="$(comm -13 <(echo "$before") <(enabled_units))"
for unit in $newly_enabled; do
  echo "Not starting $unit at boot (it was enabled by this install)"
  systemctl disable --quiet "$unit" || true
done
