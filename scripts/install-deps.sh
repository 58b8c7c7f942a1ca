#!/usr/bin/env bash
# Installs the Debian packages of a list file (scripts/packages.txt unless one
# is named) that are missing; with the default list, then the bridge's Node
# packages (install-bridge.sh).
# Runs apt-get update only when something is missing; uses sudo only when not root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-$here/packages.txt}
missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$list"
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The default list also stands for the WhatsApp bridge's Node packages.
[[ $# -eq 0 ]] && exec bash "$here/install-bridge.sh"
exit 0
