#pragma once

// Keys and certificates made afresh for each test run, with OpenSSL: a CA,
// certificates it signs (for a server's names, for a client, expired ones),
// and a stranger CA that nobody trusts. Written as PEM files into a directory
// that goes away with the object.

#include <memory>
#include <string>
#include <vector>

namespace brenvo::test {

struct Issued {
    std::string cert;   // PEM file of the certificate
    std::string key;    // PEM file of its private key
};

class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    struct Request {
        std::string name;                      // file names and subject CN
        std::vector<std::string> dnsNames;     // subjectAltName DNS entries
        std::vector<std::string> addresses;    // subjectAltName IP entries
        long validFromDays = -1;               // relative to now
        long validToDays = 1;
        bool byStranger = false;               // signed by the CA nobody trusts
    };
    Issued issue(const Request& request);

    // A certificate for 127.0.0.1 and localhost, valid now, signed by the CA.
    Issued server() { return issue({"server", {"localhost"}, {"127.0.0.1", "::1"}, -1, 1, false}); }
    Issued client() { return issue({"client", {}, {}, -1, 1, false}); }

    const std::string& caFile() const { return caFile_; }
    const std::string& strangerCaFile() const { return strangerCaFile_; }
    const std::string& directory() const { return directory_; }

private:
    struct Authority;
    std::string directory_;
    std::string caFile_;
    std::string strangerCaFile_;
    std::unique_ptr<Authority> ca_;
    std::unique_ptr<Authority> stranger_;
};

}  // namespace brenvo::test
