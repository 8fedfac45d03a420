/*
 * Adds a public-key pin check to OpenSSL's own certificate verification. install() sets the
 * expected host and attaches a small record to the context; during the handshake verifyHook finds
 * that record again and passes the leaf's key digest to check(). A refusal ends the handshake and
 * leaves its text in the caller's sink.
 */
#include "launcher/core/net/pin_verifier.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "launcher/core/errors/quote.h"
#include "launcher/core/release/trust.h"

namespace vy::core {
namespace {

struct hookData {
  const pinVerifier* verifier;
  pinFailure* sink;
};

// The index is registered once, on first use; its callback frees the hookData together with the
// SSL_CTX.
int ctxIndex() {
  static int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<hookData*>(ptr); });
  return index;
}

int verifyHook(int preverifyOk, X509_STORE_CTX* store) {
  // Chain, validity and host name failures stay OpenSSL's own; the pin comes after them.
  if (preverifyOk == 0) return 0;
  // OpenSSL calls the hook along the chain with the leaf at depth 0; issuers pass here because
  // only the leaf's key is pinned.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto* data = static_cast<hookData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()));
  if (data == nullptr) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::string failure;
  if (leaf == nullptr) {
    failure = "no server certificate to pin against";
  } else {
    failure = data->verifier->check(SPKIHash(leaf), subjectText(X509_get_subject_name(leaf)));
  }
  if (failure.empty()) return 1;
  // Written only on refusal, so a reused sink keeps an older text until its owner clears it.
  data->sink->message = std::move(failure);
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

std::string subjectText(const X509_name_st* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  // RFC 2253 order and escaping, but UTF-8 kept as it is rather than as \XX escapes.
  unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  X509_NAME_print_ex(bio, name, 0, flags);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, since data points into the BIO's own buffer.
  std::string out(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// An empty pin list refuses every key.
std::string pinVerifier::check(const Digest& leafSPKI, const std::string& subject) const {
  for (const Digest& pin : pins_) {
    if (pin == leafSPKI) return {};
  }
  return fmt::format("server certificate public key is not pinned (subject {})", quote(subject));
}

void pinVerifier::install(ssl_ctx_st* ctx, const std::string& host, pinFailure* sink) const {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (!host.empty()) {
    // An IP literal parses here and is matched as an address; a host name fails the parse and is
    // set as a name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  // The context owns the record but not the verifier, which must outlive it.
  SSL_CTX_set_ex_data(ctx, ctxIndex(), new hookData{this, sink});
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyHook);
}

}  // namespace vy::core
