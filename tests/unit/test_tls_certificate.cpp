// The local authority and its server certificates through the run-time TLS
// library: what is made, and how an existing pair is judged (issuer, names,
// key, validity, damage).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tls_certificate.h"

namespace {

const char *const lan[] = {"192.168.1.23", "10.0.0.5"};

// A made authority and a server pair it issued, or a skip when this machine
// has no usable library.
struct made_pair {
    certificate_pem authority = {};
    certificate_pem pem = {};
    bool ok = false;
    std::string error;
    made_pair(const char *const *addresses = lan, int count = 2) {
        const char *error_text = nullptr;
        ok = make_certificate_authority(&authority, &error_text) == 1 &&
             make_server_certificate(&authority, addresses, count, &pem, &error_text) == 1;
        if (!ok && error_text) error = error_text;
    }
    ~made_pair() {
        free_certificate_pem(&pem);
        free_certificate_pem(&authority);
    }
};

#define NEED_PAIR(p)                                                                         \
    if (!(p).ok && (p).error.compare(0, 12, "cannot load ") == 0) GTEST_SKIP() << (p).error; \
    ASSERT_TRUE((p).ok) << (p).error

certificate_state examined(const certificate_pem &pem, const certificate_pem *issuer,
                           const char *const *addresses, int count) {
    certificate_state state;
    const char *error = nullptr;
    EXPECT_EQ(examine_certificate(&pem, issuer, addresses, count, &state, &error), 1) << error;
    return state;
}

void expect_fingerprint_form(const char *fingerprint) {
    ASSERT_EQ(strlen(fingerprint), 95u);
    for (int i = 0; i < 95; i++) {
        char c = fingerprint[i];
        if (i % 3 == 2)
            EXPECT_EQ(c, ':') << i;
        else
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << i;
    }
}

TEST(TlsCertificate, MadePairIsWholeNamesItsAddressesAndRunsAYear) {
    made_pair p;
    NEED_PAIR(p);
    EXPECT_EQ(std::string(p.pem.certificate, 28), "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(std::string(p.pem.key, 28), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(strlen(p.pem.certificate), p.pem.certificate_length);
    certificate_state state = examined(p.pem, &p.authority, lan, 2);
    EXPECT_EQ(state.pair_matches, 1);
    EXPECT_EQ(state.is_authority, 0);
    EXPECT_EQ(state.names_covered, 1);
    EXPECT_EQ(state.started, 1);
    // Begun a day ago, 397 days in all.
    EXPECT_GE(state.days_left, CERTIFICATE_MAX_DAYS - 2);
    EXPECT_LE(state.days_left, CERTIFICATE_MAX_DAYS - 1);
    expect_fingerprint_form(state.fingerprint);
    ASSERT_EQ(state.address_count, 2);
    EXPECT_STREQ(state.addresses[0], "192.168.1.23");
    EXPECT_STREQ(state.addresses[1], "10.0.0.5");
    // Asked about one address more, it falls short; about fewer, it does not.
    const char *const more[] = {"192.168.1.23", "10.0.0.5", "172.16.0.1"};
    EXPECT_EQ(examined(p.pem, &p.authority, more, 3).names_covered, 0);
    EXPECT_EQ(examined(p.pem, &p.authority, lan, 1).names_covered, 1);
    EXPECT_EQ(examined(p.pem, &p.authority, nullptr, 0).names_covered, 1);
    // Not self-signed: examined as its own issuer it does not hold.
    EXPECT_EQ(examined(p.pem, nullptr, lan, 2).pair_matches, 0);
}

TEST(TlsCertificate, TheAuthorityIsACaForTenYears) {
    made_pair p;
    NEED_PAIR(p);
    certificate_state state = examined(p.authority, nullptr, nullptr, 0);
    EXPECT_EQ(state.pair_matches, 1);
    EXPECT_EQ(state.is_authority, 1);
    EXPECT_EQ(state.started, 1);
    EXPECT_GE(state.days_left, AUTHORITY_DAYS - 2);
    EXPECT_LE(state.days_left, AUTHORITY_DAYS - 1);
    expect_fingerprint_form(state.fingerprint);
    // Another authority's certificate is not this one's issue.
    made_pair other;
    NEED_PAIR(other);
    EXPECT_EQ(examined(p.pem, &other.authority, lan, 2).pair_matches, 0);
    EXPECT_EQ(examined(other.pem, &other.authority, lan, 2).pair_matches, 1);
}

TEST(TlsCertificate, OnlyAddressesTheAuthorityMayNameGoIn) {
    struct Case {
        const char *address;
        int permitted;
    } cases[] = {
        {"127.0.0.1", 1},
        {"127.9.9.9", 1},
        {"10.0.0.5", 1},
        {"10.255.255.255", 1},
        {"172.16.0.1", 1},
        {"172.31.255.254", 1},
        {"172.32.0.1", 0},
        {"172.15.255.255", 0},
        {"192.168.1.23", 1},
        {"192.169.0.1", 0},
        {"169.254.10.1", 1},
        {"169.255.0.1", 0},
        {"8.8.8.8", 0},
        {"192.0.2.2", 0},
        {"100.64.0.1", 0},
        {"11.0.0.1", 0},
        {"::1", 1},
        {"::2", 0},
        {"fd12:3456::1", 1},
        {"fc00::1", 1},
        {"fe80::1", 1},
        {"febf::1", 1},
        {"fec0::1", 0},
        {"2001:db8::1", 0},
        {"not an address", 0},
        {"", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(authority_may_name(c.address), c.permitted) << c.address;
    const char *const mixed[] = {"192.168.1.23", "8.8.8.8", "192.168.1.23", "fd00::5"};
    made_pair p(mixed, 4);
    NEED_PAIR(p);
    certificate_state state = examined(p.pem, &p.authority, mixed, 4);
    EXPECT_EQ(state.names_covered, 1);  // the public one is not asked about
    ASSERT_EQ(state.address_count, 2);
    EXPECT_STREQ(state.addresses[0], "192.168.1.23");
    EXPECT_STREQ(state.addresses[1], "fd00::5");
}

TEST(TlsCertificate, EveryPairIsNew) {
    made_pair a, b;
    NEED_PAIR(a);
    NEED_PAIR(b);
    EXPECT_STRNE(a.pem.key, b.pem.key);
    EXPECT_STRNE(examined(a.pem, &a.authority, lan, 2).fingerprint,
                 examined(b.pem, &b.authority, lan, 2).fingerprint);
}

TEST(TlsCertificate, DamagedOrMismatchedPairsDoNotMatch) {
    made_pair a, b;
    NEED_PAIR(a);
    NEED_PAIR(b);
    std::string cert = a.pem.certificate, key = a.pem.key;
    // One base64 character changed in the names, and one in the signature.
    std::string flipped = cert, signature = cert;
    flipped[cert.size() / 2] = flipped[cert.size() / 2] == 'A' ? 'B' : 'A';
    size_t late = cert.size() - 40;
    signature[late] = signature[late] == 'A' ? 'B' : 'A';
    const struct {
        const char *what;
        std::string certificate, key;
    } cases[] = {
        {"the key of another pair", cert, b.pem.key},
        {"a cut certificate", cert.substr(0, cert.size() / 2), key},
        {"a cut key", cert, key.substr(0, key.size() / 2)},
        {"a changed byte", flipped, key},
        {"a changed signature", signature, key},
        {"no certificate", "", key},
        {"no key", cert, ""},
        {"not PEM at all", "hello\n", "world\n"},
    };
    for (auto &c : cases) {
        certificate_pem pem = {const_cast<char *>(c.certificate.c_str()), c.certificate.size(),
                               const_cast<char *>(c.key.c_str()), c.key.size()};
        certificate_state state = examined(pem, &a.authority, lan, 2);
        EXPECT_EQ(state.pair_matches, 0) << c.what;
        EXPECT_EQ(state.fingerprint[0], 0) << c.what;
    }
    certificate_pem whole = {const_cast<char *>(cert.c_str()), cert.size(),
                             const_cast<char *>(key.c_str()), key.size()};
    EXPECT_EQ(examined(whole, &a.authority, lan, 2).pair_matches, 1);
}

TEST(TlsCertificate, DerIsTheCertificatesOwnEncoding) {
    made_pair p;
    NEED_PAIR(p);
    size_t length = 0;
    unsigned char *der = certificate_der(&p.authority, &length);
    ASSERT_NE(der, nullptr);
    EXPECT_GT(length, 300u);
    EXPECT_EQ(der[0], 0x30);  // a SEQUENCE
    free(der);
    certificate_pem garbage = {const_cast<char *>("nope"), 4, nullptr, 0};
    EXPECT_EQ(certificate_der(&garbage, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

}  // namespace
