# Sourced by the Windows runs: the paths wine gives the Linux side, and the session a
# Windows receiver just started announces. Needs $work (a scratch folder) and $receiver
# (the receiver's process id).

# wine sees the Linux root as drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# Waits for the receiver's first payload line in $work/payload (a fresh prefix takes a
# while) and reads the session from it into payload, port, session and token; ends the
# run when none comes.
read_session() {
  for _ in $(seq 900); do
    grep -q '^{' "$work/payload" 2>/dev/null && break
    kill -0 "$receiver" 2>/dev/null || break
    sleep 0.1
  done
  payload=$(grep -m1 '^{' "$work/payload" || true)
  if [ -z "$payload" ]; then
    echo "$(basename "$0"): the Windows receiver printed no payload"
    cat "$work/console"
    exit 1
  fi
  port=$(payload_field p)
  session=$(payload_field s)
  token=$(payload_field t)
}

payload_field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$payload" | head -n 1; }
