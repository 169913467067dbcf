# Throwaway test PKI for the local stack, made with openssl. Sourced by stack/stack.
#
# pki_make DIR writes, in DIR:
#   ca.crt/ca.key            the test CA every server and client trusts
#   server.crt/server.key    the servers' certificate: localhost, 127.0.0.1 and ::1
#   client.crt/client.key    the client certificate the service and the tests present
#   rogue.crt/rogue.key      a client certificate from another CA (rogue-ca.crt), for refusal tests
#   *.pk8.pem                the same keys as unencrypted PKCS#8 (what the JVM servers read)
#   server-keystore.pem, client-keystore.pem   PKCS#8 key followed by its certificate
# Keys are unencrypted: they protect nothing but loopback test servers and are never committed.

pki_days=30

_pki_leaf() { # DIR NAME CN CA EXTFILE-CONTENT
  local dir=$1 name=$2 cn=$3 ca=$4 ext=$5
  openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$dir/$name.csr" \
    -subj "/O=agg-stack/CN=$cn" 2>/dev/null
  printf '%s\n' "$ext" > "$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/$ca.crt" -CAkey "$dir/$ca.key" \
    -CAcreateserial -days "$pki_days" -sha256 -extfile "$dir/$name.ext" \
    -out "$dir/$name.crt" 2>/dev/null
  rm -f "$dir/$name.csr" "$dir/$name.ext"
}

_pki_ca() { # DIR NAME CN
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/$2.key" -out "$1/$2.crt" \
    -days "$pki_days" -sha256 -subj "/O=agg-stack/CN=$3" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

pki_make() {
  local dir=$1
  rm -rf "$dir" && mkdir -p "$dir" && chmod 700 "$dir" || return 1
  _pki_ca "$dir" ca "agg-stack test CA" || return 1
  _pki_ca "$dir" rogue-ca "agg-stack rogue CA" || return 1
  _pki_leaf "$dir" server localhost ca \
"basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth,clientAuth
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" || return 1
  _pki_leaf "$dir" client agg-client ca \
"basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth" || return 1
  _pki_leaf "$dir" rogue agg-client rogue-ca \
"basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth" || return 1
  local k
  for k in server client rogue; do
    openssl pkcs8 -topk8 -nocrypt -in "$dir/$k.key" -out "$dir/$k.pk8.pem" || return 1
  done
  cat "$dir/server.pk8.pem" "$dir/server.crt" > "$dir/server-keystore.pem"
  cat "$dir/client.pk8.pem" "$dir/client.crt" > "$dir/client-keystore.pem"
  rm -f "$dir"/*.srl
  # nginx workers run as nobody but read keys through the master (root); 0600 is enough.
  chmod 600 "$dir"/*.key "$dir"/*.pem
}

# pki_workdir PKI DIR lays out DIR/certs/... the way the service looks its files up relative to
# its working directory: the CA as rootCAs/SSCert.pem, the client certificate and key under the
# names the service gives them (servercert.pem, serverkey.pem).
pki_workdir() {
  local pki=$1 dir=$2
  rm -rf "$dir" && mkdir -p "$dir/certs/rootCAs" || return 1
  cp "$pki/ca.crt" "$dir/certs/rootCAs/SSCert.pem"
  cp "$pki/client.crt" "$dir/certs/servercert.pem"
  cp "$pki/client.key" "$dir/certs/serverkey.pem"
  chmod 600 "$dir/certs/serverkey.pem"
}
