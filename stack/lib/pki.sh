# Throwaway test PKI for the local stack, made with openssl. Sourced by stack/stack.
#
# pki_make DIR writes, in DIR:
#   ca.crt/ca.key            the test CA every server and client trusts
#   server.crt/server.key    the servers' certificate: localhost, 127.0.0.1 and ::1
#   client.crt/client.key    the client certificate the service and the tests present
#   rogue.crt/rogue.key      a client certificate from another CA (rogue-ca.crt), for refusal tests
#   Server certificates every client must refuse, for tests that serve them on a port of their own:
#   wrong-host.crt/.key      from the test CA, but for another host name only (elsewhere.invalid)
#   rogue-server.crt/.key    for localhost and 127.0.0.1, but from the other CA (rogue-ca.crt)
#   expired.crt/.key         from the test CA, for localhost and 127.0.0.1, expired yesterday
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

# _pki_expired DIR NAME CA EXTFILE-CONTENT: like _pki_leaf, but valid only from three days ago
# to yesterday. `openssl x509 -req` only counts days from now; `openssl ca` takes dates.
_pki_expired() {
  local dir=$1 name=$2 ca=$3 ext=$4
  local db=$dir/.expired-db
  mkdir -p "$db" && : >"$db/index.txt" && echo 1000 >"$db/serial" || return 1
  printf '%s\n' "[ca]" "default_ca = throwaway" "[throwaway]" "database = $db/index.txt" \
    "serial = $db/serial" "new_certs_dir = $db" "default_md = sha256" "policy = anything" \
    "unique_subject = no" "[anything]" "organizationName = optional" \
    "commonName = supplied" >"$db/ca.cnf"
  printf '%s\n' "$ext" >"$db/ext"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" -out "$db/$name.csr" \
    -subj "/O=agg-stack/CN=localhost" 2>/dev/null &&
    openssl ca -batch -config "$db/ca.cnf" -cert "$dir/$ca.crt" -keyfile "$dir/$ca.key" \
      -in "$db/$name.csr" -out "$dir/$name.crt" -extfile "$db/ext" -notext \
      -startdate "$(date -u -d '-3 days' +%Y%m%d%H%M%SZ)" \
      -enddate "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" >/dev/null 2>&1
  local rc=$?
  rm -rf "$db"
  return $rc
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
  local server_ext="basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth"
  _pki_leaf "$dir" wrong-host elsewhere.invalid ca "$server_ext
subjectAltName=DNS:elsewhere.invalid" || return 1
  _pki_leaf "$dir" rogue-server localhost rogue-ca "$server_ext
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" || return 1
  _pki_expired "$dir" expired ca "$server_ext
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" || return 1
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
