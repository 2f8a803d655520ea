// Test certificates: a certificate authority made at test time, which issues server
// certificates for chosen host names and IP addresses. Keys are EC P-256; everything is PEM.
// For tests only; not thread-safe (make and use one authority on one thread).
#pragma once

#include <string>
#include <vector>

namespace bridge::kylto::testing {

struct KeyAndCertificate {
    std::string keyPem;
    std::string certificatePem;
};

class TestCertificateAuthority {
  public:
    // A new self-signed authority named `commonName`, valid from an hour ago for a day.
    explicit TestCertificateAuthority(const std::string& commonName = "durovoviriv test CA");

    // The authority's certificate: what a client trusts.
    const std::string& CertificatePem() const { return own_.certificatePem; }

    // A server certificate signed by this authority, with `altNames` as its subject
    // alternative names ("DNS:localhost", "IP:127.0.0.1", ...).
    KeyAndCertificate Issue(const std::vector<std::string>& altNames) const;

  private:
    KeyAndCertificate own_;
};

}  // namespace bridge::kylto::testing
