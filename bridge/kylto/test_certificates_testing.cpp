#include "bridge/kylto/test_certificates_testing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace bridge::kylto::testing {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> readKey(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

Owned<X509> readCertificate(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Owned<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read certificate");
    return cert;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// Makes a key and a certificate for `commonName`, signed by `issuer` (self-signed when none).
KeyAndCertificate make(const std::string& commonName, const std::vector<std::string>& altNames,
                       const KeyAndCertificate* issuer) {
    static std::atomic<long> serial{1};
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    Owned<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);

    Owned<X509> issuerCert = issuer ? readCertificate(issuer->certificatePem) : nullptr;
    Owned<EVP_PKEY> issuerKey = issuer ? readKey(issuer->keyPem) : nullptr;
    X509* signerCert = issuer ? issuerCert.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signerCert));
    if (issuer) {
        addExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signerCert, NID_ext_key_usage, "serverAuth");
        std::string names;
        for (const auto& name : altNames) names += (names.empty() ? "" : ",") + name;
        if (!names.empty()) addExtension(cert.get(), signerCert, NID_subject_alt_name, names);
    } else {
        addExtension(cert.get(), signerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    addExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

    KeyAndCertificate out;
    Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                   nullptr) == 1,
          "write key");
    out.keyPem = bioText(keyBio.get());
    Owned<BIO> certBio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "write certificate");
    out.certificatePem = bioText(certBio.get());
    return out;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName)
    : own_(make(commonName, {}, nullptr)) {}

KeyAndCertificate TestCertificateAuthority::Issue(const std::vector<std::string>& altNames) const {
    return make("durovoviriv test server", altNames, &own_);
}

}  // namespace bridge::kylto::testing
