/*
 * Supplies the web panel with a certificate and private key kept as two PEM files in the settings
 * folder. EnsureWebCertificate reads both files, then either checks the pair and hands it out, or
 * collects this machine's names, makes a self-signed pair and saves it. Between functions the pair
 * travels as PEM text in a WebCertificate; OpenSSL objects live inside one call, held by owning
 * pointers, and are parsed again from the text where needed. The two files are the state that
 * lasts from one call to the next.
 */
#include "web/web_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/settings_files.h"
#include "platform/platform.h"

namespace hfamp {
namespace {

constexpr const char* kCertFile = "web_cert.pem";
constexpr const char* kKeyFile = "web_key.pem";
// An operator's chain fits many times over; anything larger is not a PEM pair.
constexpr off_t kMaxPemBytes = 1024 * 1024;
constexpr long kValidDays = 3652;  // ten years, leap days included

// These deleters let a unique_ptr own an OpenSSL object, so an early return frees whatever was
// made up to that point.
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct ExtFree { void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); } };
struct NamesFree { void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); } };
struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Never the terminal's prompt: an encrypted key is simply not readable here.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The BIO reads the string in place without a copy, so `text` must outlive it and stay unchanged
// meanwhile.
Bio MemoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Takes the first certificate in the text; the rest of a chain stays unread. Null when there is
// none.
Cert ParseCert(const std::string& pem) {
    Bio bio = MemoryBio(pem);
    if (!bio) return nullptr;
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
}

// Null for an encrypted key as well: the callback's -1 ends the attempt to decrypt it.
Key ParseKey(const std::string& pem) {
    Bio bio = MemoryBio(pem);
    if (!bio) return nullptr;
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
}

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Missing and Unreadable are kept apart because a missing file leads to a new pair, while an
// unreadable one stops everything and is left as it is.
enum class FileState { Read, Missing, Unreadable };

// `text` counts only with Read, and `why` is set only with Unreadable. `mode` is set once the file
// has passed the type and size check.
FileState ReadWhole(const std::string& path, std::string& text, mode_t& mode, std::string& why) {
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return FileState::Missing;
        why = std::strerror(errno);
        return FileState::Unreadable;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer describes the very file being read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return FileState::Unreadable;
    }
    // A directory can be opened read-only too, so the type is checked here. A file of exactly
    // 1048576 bytes still passes.
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxPemBytes) {
        why = "not a PEM file of a sensible size";
        ::close(fd);
        return FileState::Unreadable;
    }
    // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
    mode = st.st_mode & 07777;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            // The buffer may hold key bytes from an earlier round. OPENSSL_cleanse is used since a
            // plain memset before a return may be optimized away.
            OPENSSL_cleanse(buffer, sizeof buffer);
            return FileState::Unreadable;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The file can grow after fstat, so the loop has its own bound: the text ends at most 4096
        // bytes over the limit.
        if (text.size() > static_cast<std::size_t>(kMaxPemBytes)) break;
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    return FileState::Read;
}

// Decides whether the host name may go into the certificate. 253 is the longest DNS name in text
// form; an underscore or a non-ASCII byte makes the name unfit, and the caller falls back to
// localhost.
bool ValidDnsName(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.front() == '.' || name.back() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

void AddUnique(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// X509_add_ext stores a copy, so `ext` is still freed here; -1 appends it after the extensions
// already there.
bool AddExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Built from GENERAL_NAME values, not a config string: a name is data here.
bool AddAltNames(X509* cert, const WebCertificateNames& names) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> list(sk_GENERAL_NAME_new_null());
    if (!list) return false;
    for (const std::string& dns : names.dnsNames) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        // Until they are joined, the name and its text are two separate allocations. Both free
        // functions accept null, so one path covers each way this can fail.
        if (!name || !text || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
            GENERAL_NAME_free(name);
            ASN1_IA5STRING_free(text);
            return false;
        }
        // Ownership moves in two steps: the name takes the text, then the list takes the name.
        // Neither may be freed on its own afterwards.
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        sk_GENERAL_NAME_push(list.get(), name);
    }
    for (const std::string& ip : names.ipAddresses) {
        // Yields the binary address the certificate needs: 4 bytes for IPv4, 16 for IPv6.
        ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
        if (!octets) continue;  // not an address: left out rather than fail
        GENERAL_NAME* name = GENERAL_NAME_new();
        if (!name) {
            ASN1_OCTET_STRING_free(octets);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
        sk_GENERAL_NAME_push(list.get(), name);
    }
    // The list is encoded into the certificate, so it remains ours to free. The 0 marks the
    // extension as not critical.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool RandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // The bytes are read big-endian, so the last one is the lowest: a serial ending in 00 ends in
    // 01 instead.
    bytes[sizeof bytes - 1] |= 1;  // never zero
    std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Fails on the first thing wrong and names the file at fault; `error` may be null. Expiry is only
// logged, so an expired pair is still used.
bool CheckPair(const std::string& certPem, const std::string& keyPem, std::string* error) {
    Cert cert = ParseCert(certPem);
    if (!cert) {
        if (error) *error = std::string(kCertFile) + " holds no certificate in PEM form";
        return false;
    }
    Key key = ParseKey(keyPem);
    if (!key) {
        if (error) *error = std::string(kKeyFile) + " holds no unencrypted private key in PEM form";
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        if (error) *error = std::string(kKeyFile) + " does not match " + kCertFile;
        return false;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) {
        LogError("%s has expired: browsers will refuse it (delete both files for a new pair)", kCertFile);
    }
    return true;
}

}  // namespace

std::string WebFingerprint(const std::string& certPem) {
    Cert cert = ParseCert(certPem);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        // The colon goes before each pair but the first: 32 digest bytes give 64 digits and 31
        // colons, 95 characters.
        if (i) text += ':';
        text += kHex[md[i] >> 4];
        text += kHex[md[i] & 15];
    }
    return text;
}

WebCertificateNames WebCertificateNamesOfThisMachine() {
    WebCertificateNames names;
    char host[256] = {};
    // One byte of the zeroed buffer is held back, so the name is terminated even if it was cut
    // short.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    const std::string hostName(host);
    if (ValidDnsName(hostName)) {
        names.commonName = hostName;
        AddUnique(names.dnsNames, hostName);
        // The size test keeps the compare offset in range. "amp.local" (9 characters, offset 3)
        // gets no second name, while "amp" also gets "amp.local".
        const bool local = hostName.size() > 6 && hostName.compare(hostName.size() - 6, 6, ".local") == 0;
        if (!local) AddUnique(names.dnsNames, hostName + ".local");
    } else {
        names.commonName = "localhost";
    }
    AddUnique(names.dnsNames, "localhost");

    // Added before the interfaces are asked, so it is there even if getifaddrs fails.
    AddUnique(names.ipAddresses, "127.0.0.1");
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* it = list; it; it = it->ifa_next) {
            // An interface without an address has a null ifa_addr, which must be tested before its
            // family is read.
            if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (it->ifa_addr->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
                if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) AddUnique(names.ipAddresses, text);
            } else if (it->ifa_addr->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
                if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) AddUnique(names.ipAddresses, text);
            }
        }
        ::freeifaddrs(list);
    }
    return names;
}

// `out` is written only after every step has succeeded; on failure it keeps what it held.
bool MakeWebCertificate(const WebCertificateNames& names, WebCertificate& out, std::string* error) {
    auto failed = [&](const char* what) {
        if (error) *error = std::string("cannot make the web panel's certificate: ") + what;
        return false;
    };
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return failed("no P-256 key");
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !RandomSerial(cert.get())) return failed("no serial");
    // Validity starts a day back, so a browser whose clock runs up to 24 hours behind still
    // accepts a fresh certificate.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr)) {
        return failed("no validity");
    }
    X509_NAME* subject = X509_get_subject_name(cert.get());
    const std::string& cn = names.commonName.empty() ? std::string("localhost") : names.commonName;
    // Issuer and subject are the same name, as self-signed requires. `subject` belongs to the
    // certificate and is not freed here.
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
        return failed("no name");
    }
    X509V3_CTX ctx;
    // The certificate is its own issuer in this context. The public key must already be set,
    // because the "hash" key identifier is computed from it.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!AddExtension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE") ||
        !AddExtension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature") ||
        !AddExtension(cert.get(), ctx, NID_ext_key_usage, "serverAuth") ||
        !AddExtension(cert.get(), ctx, NID_subject_key_identifier, "hash") || !AddAltNames(cert.get(), names)) {
        return failed("no extensions");
    }
    // Signing comes last since the signature covers all fields set above. It returns the
    // signature's length, hence the test for <= 0.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failed("not signed");

    Bio certBio(BIO_new(BIO_s_mem()));
    Bio keyBio(BIO_new(BIO_s_secmem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return failed("not written as PEM");
    }
    out.certPem = BioText(certBio.get());
    out.keyPem = BioText(keyBio.get());
    out.fingerprint = WebFingerprint(out.certPem);
    return true;
}

// Use `out` only when this returns true: a failed check of an existing pair leaves the texts read
// so far in it.
bool EnsureWebCertificate(Platform& platform, WebCertificate& out, std::string* error) {
    out = WebCertificate{};
    std::string why;
    mode_t certMode = 0;
    mode_t keyMode = 0;
    const FileState certState = ReadWhole(platform.settingsPath(kCertFile), out.certPem, certMode, why);
    if (certState == FileState::Unreadable) {
        if (error) *error = std::string("cannot read ") + kCertFile + ": " + why;
        return false;
    }
    const FileState keyState = ReadWhole(platform.settingsPath(kKeyFile), out.keyPem, keyMode, why);
    if (keyState == FileState::Unreadable) {
        if (error) *error = std::string("cannot read ") + kKeyFile + ": " + why;
        return false;
    }

    if (certState == FileState::Read && keyState == FileState::Read) {
        if (!CheckPair(out.certPem, out.keyPem, error)) return false;
        // 077 covers the group's and others' bits: 0640 leaves 040 and is logged, 0600 leaves 0.
        // The pair is used either way.
        if (keyMode & 077) {
            LogError("%s can be read by others (mode %04o): it should be 0600", kKeyFile,
                     static_cast<unsigned>(keyMode));
        }
        out.fingerprint = WebFingerprint(out.certPem);
        return true;
    }

    if (certState == FileState::Read || keyState == FileState::Read) {
        LogInfo("%s is missing: a new certificate and key replace %s",
                certState == FileState::Read ? kKeyFile : kCertFile,
                certState == FileState::Read ? kCertFile : kKeyFile);
    }
    const WebCertificateNames names = WebCertificateNamesOfThisMachine();
    // Overwrites all of `out`, including the half of an old pair that may have been read above.
    if (!MakeWebCertificate(names, out, error)) return false;
    // The key first, and gone again if its certificate cannot follow: a
    // half-saved pair must read as missing next time, never as a mismatch.
    const bool saved = WriteSettingsFile(platform, kKeyFile, out.keyPem, 0600) == WriteResult::Ok;
    // If the key was not saved the certificate is not tried, so an old certificate stays in place.
    if (!saved || WriteSettingsFile(platform, kCertFile, out.certPem, 0600) != WriteResult::Ok) {
        if (saved) RemoveSettingsFile(platform, kKeyFile);
        if (error) *error = std::string("cannot save ") + kCertFile + " and " + kKeyFile + " in the settings folder";
        // Emptied so that the caller is not left with a pair that was never saved.
        out = WebCertificate{};
        return false;
    }
    LogInfo("Web panel: new certificate made for %s", names.commonName.c_str());
    return true;
}

}  // namespace hfamp
