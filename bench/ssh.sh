#!/usr/bin/env bash
# Pushes over ssh to 127.0.0.1 next to tar piped through the same ssh: a real
# tree (SRC_TREES, default "/usr/share /usr/include") and four 512 MiB files.
# Starts a throwaway sshd (needs root and the openssh-server package) on a
# free port with throwaway keys, and stops it by its pid at the end.
# Usage: bench/ssh.sh [tree] [big]   (default both); BENCH_DIR as in sync.sh.
set -euo pipefail
. "$(dirname "$0")/common.sh"

PARTS=("$@")
((${#PARTS[@]})) || PARTS=(tree big)
want() { [[ " ${PARTS[*]} " == *" $1 "* ]]; }
read -r -a SRC_TREES <<<"${SRC_TREES:-/usr/share /usr/include}"
work=$(mktemp -d "${BENCH_DIR:-/tmp}/korvo-bench.XXXXXX")
keys=$(mktemp -d)
sshd_pid=""
cleanup() {
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work" "$keys"
}
trap cleanup EXIT

for k in host_key user_key; do ssh-keygen -q -t ed25519 -N '' -f "$keys/$k"; done
cp "$keys/user_key.pub" "$keys/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$keys/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $keys/host_key
PidFile $keys/sshd.pid
AuthorizedKeysFile $keys/authorized_keys
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
CONF
mkdir -p /run/sshd
/usr/sbin/sshd -D -e -f "$keys/sshd_config" 2>/dev/null &
sshd_pid=$!
SSH="ssh -p $port -i $keys/user_key -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
for _ in $(seq 50); do $SSH 127.0.0.1 true 2>/dev/null && break; sleep 0.2; done
echo "$(date -u +%F), $(nproc) cores, work area $work, median of $RUNS runs, $($SSH -V 2>&1)"

# push NAME SRC: korvo and the tar pipe, each into a fresh destination.
push() {
  local name=$1 src=$2 t_tar t_korvo
  prepare() { rm -rf "$work/dst"; }
  t_tar=$(median_time sh -c "mkdir '$work/dst' && tar -C '$src' -cf - . | $SSH 127.0.0.1 tar -C '$work/dst' -xf -")
  t_korvo=$(median_time "$KORVO" -a -e "$SSH" --korvo-path="$KORVO" "$src/" "127.0.0.1:$work/dst/")
  unset -f prepare
  diff -r --no-dereference "$src" "$work/dst" >/dev/null
  echo "$name over ssh: tar | ssh tar ${t_tar} s, korvo -a ${t_korvo} s (ratio $(ratio "$t_korvo" "$t_tar"))"
  rm -rf "$work/dst"
}

if want tree; then
  mkdir "$work/src"
  for t in "${SRC_TREES[@]}"; do cp -a "$t" "$work/src/"; done
  echo "tree: ${SRC_TREES[*]} ($(find "$work/src" | wc -l) entries, $(du -sb "$work/src" | cut -f1) bytes)"
  push "tree" "$work/src"
  rm -rf "$work/src"
fi

if want big; then
  mkdir "$work/big"
  for i in 1 2 3 4; do head -c 512M /dev/urandom >"$work/big/f$i"; done
  push "four 512 MiB files" "$work/big"
fi
