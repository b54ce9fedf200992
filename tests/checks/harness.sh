#!/usr/bin/env bash
# The receiver harness, started as a tool would start it: its payload line names a port
# that answers TLS with a certificate whose SHA-256 is the payload's "k", and the code it
# writes with --qr-svg is in place before that line. With its readers gone, as under
# `korvelund-receiver DIR | head -1`, it lives on through rotations and console lines.
set -euo pipefail
bin=${KORVELUND_BIN:-build/bin}
dir=$(mktemp -d)
out=$dir/payload
"$bin/korvelund-receiver" --qr-svg "$dir/code.svg" "$dir/downloads" >"$out" 2>"$dir/stderr" &
pid=$!
closed_pid=
trap 'kill $pid $closed_pid 2>/dev/null || true; wait $pid $closed_pid 2>/dev/null || true; rm -rf "$dir"' EXIT

# A whole line, not just a first byte of it; a busy machine may take a while to start it.
for _ in $(seq 300); do grep -qs '^{.*}$' "$out" && break; sleep 0.1; done
payload=$(head -n1 "$out")
[ -n "$payload" ] || { echo "no payload line"; cat "$dir/stderr"; exit 1; }
port=$(sed -E 's/.*"p":([0-9]+).*/\1/' <<<"$payload")
pin=$(sed -E 's/.*"k":"([0-9a-f]{64})".*/\1/' <<<"$payload")

seen=$(openssl s_client -connect "127.0.0.1:$port" -servername vorna.local </dev/null 2>/dev/null |
  openssl x509 -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)
if [ "$seen" != "$pin" ]; then
  echo "fingerprint mismatch: payload $pin, handshake $seen"
  exit 1
fi
case "$(head -c 43 "$dir/code.svg")" in
  '<?xml version="1.0" standalone="yes"?><svg'*) ;;
  *) echo "no QR code SVG written before the payload line"; exit 1 ;;
esac
echo "harness: port $port answers TLS with the published certificate; its code is written"

# Standard output is read for its first line only and standard error not at all: the
# rotation's next line and the connections' console lines then meet closed pipes.
VORNA_ROTATE_SECS=1 "$bin/korvelund-receiver" "$dir/closed" > >(head -n1 >"$dir/closed-payload") 2> >(:) &
closed_pid=$!
for _ in $(seq 300); do grep -qs '^{.*}$' "$dir/closed-payload" && break; sleep 0.1; done
closed_port=$(sed -E 's/.*"p":([0-9]+).*/\1/' "$dir/closed-payload")
[ -n "$closed_port" ] || { echo "no payload line with closed pipes"; exit 1; }
pinged=0
for _ in 1 2 3; do
  sleep 1.2  # a rotation in each turn
  code=$(curl -sk --max-time 5 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$closed_port/v1/ping" || true)
  [ "$code" = 200 ] && pinged=$((pinged + 1))
done
if ! kill -0 "$closed_pid" 2>/dev/null; then
  wait "$closed_pid" && status=0 || status=$?
  echo "the harness ended with status $status once its readers had gone"
  exit 1
fi
[ "$pinged" = 3 ] || { echo "with closed pipes, $pinged of 3 pings answered"; exit 1; }
kill "$closed_pid"
wait "$closed_pid" && status=0 || status=$?
closed_pid=
[ "$status" = 0 ] || { echo "with closed pipes, the harness ended with status $status on SIGTERM"; exit 1; }
echo "harness: with its readers gone it lives through rotations and connections, and stops on SIGTERM"
