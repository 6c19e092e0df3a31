#!/bin/sh
# Makes a test authority and a server certificate for 127.0.0.1 (and the test names under
# trycloudflare.com, example.com and example.net) in DIR, valid for DAYS (2 by
# default), with the openssl command line: ca.pem, server.pem (the chain), server.key; and two
# Ed25519 keys for a Tailscale-style signing chain: root.key, signer.key.
set -eu
dir=$1
days=${2:-2}
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days "$days" -subj "/CN=Corvane test authority" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:*.trycloudflare.com,DNS:*.example.com,DNS:*.example.net\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days "$days" \
  -extfile server.ext 2>/dev/null
openssl genpkey -algorithm ed25519 -out root.key 2>/dev/null
openssl genpkey -algorithm ed25519 -out signer.key 2>/dev/null
