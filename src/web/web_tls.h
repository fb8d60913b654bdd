// The web panel's certificate and key: web_cert.pem and web_key.pem in the
// settings folder, made at the first start (a self-signed ECDSA P-256 leaf
// naming this machine) and kept from then on.
#pragma once

#include <string>
#include <vector>

namespace hfamp {

class Platform;

struct WebCertificate {
    std::string certPem;
    std::string keyPem;
    std::string fingerprint;  // "AB:CD:..." as WebFingerprint gives it
};

// Reads the pair, or makes and saves a new one when either file is
// missing. An existing pair is used as it is (never overwritten) once its
// key is seen to match its certificate. False with `error` otherwise.
bool EnsureWebCertificate(Platform& platform, WebCertificate& out, std::string* error);

// SHA-256 of the first certificate's DER, as upper-case hex pairs joined
// by colons; "" when certPem holds no certificate.
std::string WebFingerprint(const std::string& certPem);

// What a new certificate names: the host name (CN and DNS), its ".local"
// name, localhost, and every address of the machine's up interfaces with
// 127.0.0.1.
struct WebCertificateNames {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;  // dotted IPv4 or IPv6 text
};
WebCertificateNames WebCertificateNamesOfThisMachine();

// Makes a new self-signed pair for `names`; false with `error`.
bool MakeWebCertificate(const WebCertificateNames& names, WebCertificate& out, std::string* error);

}  // namespace hfamp
