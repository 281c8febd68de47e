#!/bin/sh
# A throwaway HTTPS server on 127.0.0.1 with a fresh self-signed "localhost" certificate, for
# the Windows tests under Wine (which cannot run the Linux TLS fakes in-process).
#   tls_server.sh start DIR   writes DIR/url ("https://localhost:<port>/") once it listens
#   tls_server.sh stop DIR
set -eu
action=$1
dir=$2
case "$action" in
start)
  rm -rf "$dir"
  mkdir -p "$dir"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$dir/key.pem" -out "$dir/cert.pem" \
    >/dev/null 2>&1
  # Every descriptor redirected: ctest waits for this test's output to close.
  setsid openssl s_server -accept 127.0.0.1:0 -cert "$dir/cert.pem" -key "$dir/key.pem" -www \
    </dev/null >"$dir/out" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/out")
    if [ -n "$port" ]; then
      echo "https://localhost:$port/" >"$dir/url"
      exit 0
    fi
    sleep 0.1
  done
  echo "the TLS server did not start:" >&2
  cat "$dir/out" >&2
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null || true
  ;;
esac
