#!/usr/bin/env bash
# The system's main job on a default simulated machine: builds the project, creates a
# machine in a fresh folder (four blank disks on ATA, SCSI and FireWire, the driver
# installed, one administrator "admin" with password "mirovane"), starts it, and opens a
# shell in which `mirovane` and `mirovane-machine` work on it. The machine stops when the
# shell ends. Usage: ./run-machine.sh [machine-root]
#   MIROVANE_TIME_SCALE   real seconds per machine second (default 1)
#   RUN_MACHINE_COMMAND   run this command in the shell instead of an interactive one
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$here/build"
root="${1:-$(mktemp -d /tmp/mirovane-machine-XXXXXX)}"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
machine="$build/sim/mirovane-machine"
export MIROVANE_MACHINE="$root"
export MIROVANE_TIME_SCALE="${MIROVANE_TIME_SCALE:-1}"
export MIROVANE_TOOL_FOLDER="$build/Mirovane"
[ -f "$root/machine.plist" ] || "$machine" create "$root" --driver >/dev/null
"$machine" up "$root" --time-scale "$MIROVANE_TIME_SCALE"
trap '"$machine" down "$root" >/dev/null' EXIT
export PATH="$build/client/app:$build/sim:$PATH"
cat <<TEXT
Machine root: $root (disks in $root/disks, mounted volumes in $root/Volumes)
Try:  mirovane list
      mirovane init disk0 disk1                       (password: mirovane)
      mirovane create --mirror --name Mirror disk0 disk1
      mirovane-machine detach \$MIROVANE_MACHINE disk1
      mirovane --help
Leave the shell to stop the machine.
TEXT
if [ -n "${RUN_MACHINE_COMMAND:-}" ]; then
  bash -c "$RUN_MACHINE_COMMAND"
else
  PS1='(mirovane machine) \w \$ ' bash --norc -i
fi
