/*
 * Builds throwaway X.509 credentials with OpenSSL and stores them as PEM files in one temporary
 * directory. Constructing a TestPki makes the directory first, then two self-signed authorities
 * whose certificates go into it; issue() then makes a new key, a certificate under one of those
 * authorities, and a file for each. A certificate is assembled in a fixed order: fields,
 * extensions, signature, file, because the signature covers what came before it. OpenSSL failures
 * that are checked surface as std::runtime_error, and the destructor deletes the directory with
 * its contents, so issued paths are usable only while the object lives.
 */
#include "TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brenvo::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

KeyPtr newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));   // quick to make, unlike RSA
    check(key != nullptr, "making a key");
    return key;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The
// context supplies the certificates that some values are computed from: "hash" reads the subject's
// public key, "keyid" the issuer's key identifier. Call it before signing.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "an extension");
    // X509_add_ext stores a copy, at the end for position -1, so the extension made here must
    // still be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Writes whichever of the two is not null. The key goes out unencrypted, so loading it needs no
// passphrase.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FilePtr file(std::fopen(path.c_str(), "w"));
    check(file != nullptr, "opening a file");
    if (cert != nullptr)
        check(PEM_write_X509(file.get(), cert) == 1, "writing a certificate");
    if (key != nullptr)
        check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
}

// Shared by every TestPki in the process, so serials don't repeat between objects: the first
// object's CA gets 1, its stranger 2, its first issued certificate 3.
std::atomic<long> nextSerial{1};

// A certificate for `subject` with `key`, valid in the given days from now,
// issued by `issuer` (itself when null); signed once its extensions are in.
CertPtr makeCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, long fromDays, long toDays)
{
    CertPtr cert(X509_new());
    check(cert != nullptr, "a certificate");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nextSerial++);
    // Offsets are in seconds: -1 day becomes -86400, so the validity has already begun. Two
    // negative offsets give an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), toDays * 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

}  // namespace

struct TestPki::Authority {
    // Declared before cert, whose initializer uses this key.
    KeyPtr key;
    CertPtr cert;

    Authority(const std::string& name, const std::string& file)
        : key(newKey()), cert(makeCertificate(name, key.get(), nullptr, -1, 30))
    {
        addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // Must be present before issue() runs, since "keyid" copies this identifier from the
        // authority's certificate.
        addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
        check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the CA");
        writePem(file, cert.get(), nullptr);
    }
};

TestPki::TestPki()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brenvo-pki-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so afterwards pattern holds the real
    // directory name.
    check(::mkdtemp(pattern.data()) != nullptr, "making a directory");
    directory_ = pattern;
    caFile_ = directory_ + "/ca.pem";
    strangerCaFile_ = directory_ + "/stranger-ca.pem";
    ca_ = std::make_unique<Authority>("Brenvo test CA", caFile_);
    stranger_ = std::make_unique<Authority>("Stranger CA", strangerCaFile_);
}

TestPki::~TestPki()
{
    // Taking an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// The files are named after request.name, so a second request with the same name overwrites the
// first one's files.
Issued TestPki::issue(const Request& request)
{
    const auto& authority = request.byStranger ? *stranger_ : *ca_;
    auto key = newKey();
    auto cert = makeCertificate(request.name, key.get(), authority.cert.get(), request.validFromDays,
                                request.validToDays);
    std::string names;
    const auto name = [&names](const char* kind, const std::string& value) {
        if (!names.empty())
            names += ',';
        names.append(kind).append(value);
    };
    for (const auto& dns : request.dnsNames)
        name("DNS:", dns);
    for (const auto& address : request.addresses)
        name("IP:", address);
    if (!names.empty())
        addExtension(cert.get(), authority.cert.get(), NID_subject_alt_name, names);
    addExtension(cert.get(), authority.cert.get(), NID_basic_constraints, "CA:FALSE");
    addExtension(cert.get(), authority.cert.get(), NID_authority_key_identifier, "keyid");
    check(X509_sign(cert.get(), authority.key.get(), EVP_sha256()) > 0, "signing a certificate");
    Issued issued{directory_ + "/" + request.name + ".pem", directory_ + "/" + request.name + ".key"};
    writePem(issued.cert, cert.get(), nullptr);
    writePem(issued.key, nullptr, key.get());
    return issued;
}

}  // namespace brenvo::test
