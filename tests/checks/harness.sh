#!/usr/bin/env bash
# The receiver harness, started as a tool would start it: its payload line names a port
# that answers TLS with a certificate whose SHA-256 is the payload's "k", and the code it
# writes with --qr-svg is in place before that line.
set -euo pipefail
bin=${KORVELUND_BIN:-build/bin}
dir=$(mktemp -d)
out=$dir/payload
"$bin/korvelund-receiver" --qr-svg "$dir/code.svg" "$dir/downloads" >"$out" 2>"$dir/stderr" &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT

for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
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
