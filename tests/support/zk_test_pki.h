/*
 * Key and Cert each own one OpenSSL key or certificate and free it when they go out of scope, so
 * every early return from MakeTestPKI releases what was made. Build fills in, extends and signs
 * one certificate, AddExt adds one extension to it, and WriteCert and WriteKey save PEM files.
 * MakeTestPKI must build each CA before the certificates it signs, because Build needs the
 * issuer's certificate and key, and it writes files only once all five certificates exist.
 */
#pragma once

// A throwaway PKI made in-process with OpenSSL, for unit tests that need certificates but no
// stack: a CA, a server certificate for localhost / 127.0.0.1, a client certificate, and a
// second ("rogue") CA with a client certificate of its own. EC P-256 keys: quick to make.
//
//   MakeTestPKI(dir) writes ca.crt, server.crt/key, client.crt/key, rogue-ca.crt,
//   rogue.crt/key into `dir` (which must exist); false when anything fails.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace agg::testsupport {

namespace pki_internal {

// Generates a fresh P-256 key on construction; p stays null if generation fails, and Build reports
// that as a failure.
struct Key {
  EVP_PKEY* p = nullptr;
  Key() : p(EVP_EC_gen("P-256")) {}
  ~Key() { EVP_PKEY_free(p); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// Owns an empty certificate from X509_new; copying is deleted so no certificate is freed twice.
struct Cert {
  X509* p = X509_new();
  ~Cert() { X509_free(p); }
  Cert() = default;
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;
};

// The context names both issuer and subject so extension values that refer to either can be
// resolved; with no configuration database only inline values work. The extension goes after any
// others (index -1) and is then freed here, because X509_add_ext keeps its own copy. Returns false
// only when OpenSSL cannot build an extension from `value` for `nid`.
inline bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return true;
}

// Signs `cert` for `key`'s public half with `issuer_key`; issuer null = self-signed.
inline bool Build(Cert& cert, Key& key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                  const char* san, long serial) {
  X509* c = cert.p;
  // Version field 2 means an X.509 v3 certificate, which the extensions added below need.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until seven days ahead, so a fresh certificate is accepted even by a
  // clock running slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key.p);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // When self-signed, the issuer name is the certificate's own subject, and iss points at the
  // certificate itself so extension contexts see it as its own issuer.
  X509_set_issuer_name(c, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : c;
  // A key that failed to generate fails the whole build; the && chain below then skips every later
  // step, signing included.
  bool ok = key.p != nullptr;
  if (ca) {
    ok = ok && AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c, iss, NID_basic_constraints, "CA:FALSE");
    ok = ok && AddExt(c, iss, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (san != nullptr) ok = ok && AddExt(c, iss, NID_subject_alt_name, san);
  // Signs with the issuer's key, or with the certificate's own key when self-signed; X509_sign
  // returns the signature size, so any positive value means success.
  return ok && X509_sign(c, issuer_key != nullptr ? issuer_key : key.p, EVP_sha256()) > 0;
}

inline bool WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  // The close result counts too: a flush that fails on close makes the write fail even when
  // PEM_write_X509 succeeded.
  return std::fclose(f) == 0 && ok;
}

inline bool WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // The key is written unencrypted: no cipher and no passphrase.
  bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace pki_internal

[[nodiscard]] inline bool MakeTestPKI(const std::string& dir) {
  using namespace pki_internal;
  Key ca_key, server_key, client_key, rogue_ca_key, rogue_key;
  Cert ca, server, client, rogue_ca, rogue;
  // The && chain stops at the first failure, so no file is written unless all five certificates
  // were built, while a failing write leaves the earlier files in place. The rogue client has the
  // same CN, czk-client, as the real one, so only its issuer tells them apart.
  return Build(ca, ca_key, "czk test CA", nullptr, nullptr, true, nullptr, 1) &&
         Build(server, server_key, "localhost", ca.p, ca_key.p, false,
               "DNS:localhost,IP:127.0.0.1,IP:::1", 2) &&
         Build(client, client_key, "czk-client", ca.p, ca_key.p, false, nullptr, 3) &&
         Build(rogue_ca, rogue_ca_key, "czk rogue CA", nullptr, nullptr, true, nullptr, 4) &&
         Build(rogue, rogue_key, "czk-client", rogue_ca.p, rogue_ca_key.p, false,
               "DNS:localhost,IP:127.0.0.1", 5) &&
         WriteCert(dir + "/ca.crt", ca.p) && WriteCert(dir + "/server.crt", server.p) &&
         WriteKey(dir + "/server.key", server_key.p) && WriteCert(dir + "/client.crt", client.p) &&
         WriteKey(dir + "/client.key", client_key.p) &&
         WriteCert(dir + "/rogue-ca.crt", rogue_ca.p) && WriteCert(dir + "/rogue.crt", rogue.p) &&
         WriteKey(dir + "/rogue.key", rogue_key.p);
}

}  // namespace agg::testsupport
