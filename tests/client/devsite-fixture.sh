#!/usr/bin/env sh
# Starts (or stops) the development sites that the client's live tests talk to:
# one over plain HTTP and one over HTTPS with a certificate made here for 127.0.0.1.
# usage: devsite-fixture.sh start|stop <work dir> <source dir>
set -eu
cmd=$1 dir=$2 src=${3:-}

stop() {
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
    rm -f "$f"
  done
}

if [ "$cmd" = stop ]; then
  stop
  exit 0
fi

stop
mkdir -p "$dir/release/blobs"
rm -f "$dir"/*.url

# A small release directory: the envelope and one blob (the client does not verify them).
python3 - "$dir/release" <<'PY'
import gzip, hashlib, json, os, sys
root = sys.argv[1]
data = bytes((i * 7) % 251 for i in range(300000))
sha = hashlib.sha256(data).hexdigest()
with open(os.path.join(root, "blobs", sha + ".gz"), "wb") as f:
    f.write(gzip.compress(data, mtime=0))
with open(os.path.join(root, "release.json"), "w") as f:
    json.dump({"payload": "eyJmb3JtYXQiOiJ0YXJub2sucmVsZWFzZS8xIn0=", "signature": "c2ln"}, f)
with open(os.path.join(root, "blob.sha"), "w") as f:
    f.write(sha)
PY

# A test-only authority and a server certificate for localhost signed by it (Wine
# matches the server name against DNS names only, not IP addresses).
if ! grep -qs 'DNS:localhost' "$dir/server.ext"; then
  # Valid from yesterday: Wine refuses a certificate in its first seconds.
  start=$(date -u -d yesterday +%Y%m%d%H%M%SZ)
  end=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
  rm -rf "$dir/ca" && mkdir -p "$dir/ca" && : >"$dir/ca/index.txt"
  cat >"$dir/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $dir/ca/index.txt
new_certs_dir = $dir/ca
rand_serial = yes
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
[v3_ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CNF
  # A name of its own each time: a test prefix may still trust an earlier one.
  ca_name="Tarnok devsite test CA $(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=$ca_name" \
    -keyout "$dir/ca.key" -out "$dir/ca.csr" >/dev/null 2>&1
  openssl ca -batch -selfsign -config "$dir/ca.cnf" -keyfile "$dir/ca.key" -in "$dir/ca.csr" \
    -extensions v3_ca -startdate "$start" -enddate "$end" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -new -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  printf '[ext]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$dir/server.ext"
  openssl ca -batch -config "$dir/ca.cnf" -cert "$dir/ca.pem" -keyfile "$dir/ca.key" -in "$dir/server.csr" \
    -extfile "$dir/server.ext" -extensions ext -startdate "$start" -enddate "$end" \
    -out "$dir/server.pem" >/dev/null 2>&1
fi

site="$src/tools/devsite/devsite.py"
python3 "$site" --release "$dir/release" --port 0 --port-file "$dir/http.url" \
  --max-lifetime 900 --log "$dir/log.json" >"$dir/http.log" 2>&1 </dev/null &
echo $! >"$dir/http.pid"
python3 "$site" --release "$dir/release" --port 0 --port-file "$dir/https.url" \
  --max-lifetime 900 --tls-cert "$dir/server.pem" --tls-key "$dir/server.key" >"$dir/https.log" 2>&1 </dev/null &
echo $! >"$dir/https.pid"

i=0
while [ ! -f "$dir/http.url" ] || [ ! -f "$dir/https.url" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then
    echo "devsite did not start:" >&2
    cat "$dir"/*.log >&2
    stop
    exit 1
  fi
  sleep 0.1
done
