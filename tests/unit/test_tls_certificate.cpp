// Self-signed certificates through the run-time TLS library: what is made,
// and how an existing pair is judged (names, key, validity, damage).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "tls_certificate.h"

namespace {

const char *const lan[] = {"192.168.1.23", "10.0.0.5"};

// A made pair, or a skip when this machine has no usable library.
struct made_pair {
    certificate_pem pem = {};
    bool ok = false;
    std::string error;
    made_pair() {
        const char *error_text = nullptr;
        ok = make_self_signed_certificate(lan, 2, &pem, &error_text) == 1;
        if (!ok && error_text) error = error_text;
    }
    ~made_pair() { free_certificate_pem(&pem); }
};

#define NEED_PAIR(p)                                                                         \
    if (!(p).ok && (p).error.compare(0, 12, "cannot load ") == 0) GTEST_SKIP() << (p).error; \
    ASSERT_TRUE((p).ok) << (p).error

certificate_state examined(const certificate_pem &pem, const char *const *addresses, int count) {
    certificate_state state;
    const char *error = nullptr;
    EXPECT_EQ(examine_certificate(&pem, addresses, count, &state, &error), 1) << error;
    return state;
}

TEST(TlsCertificate, MadePairIsWholeNamesItsAddressesAndRunsAYear) {
    made_pair p;
    NEED_PAIR(p);
    EXPECT_EQ(std::string(p.pem.certificate, 28), "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(std::string(p.pem.key, 28), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(strlen(p.pem.certificate), p.pem.certificate_length);
    certificate_state state = examined(p.pem, lan, 2);
    EXPECT_EQ(state.pair_matches, 1);
    EXPECT_EQ(state.names_covered, 1);
    EXPECT_EQ(state.started, 1);
    // Begun a day ago, 397 days in all.
    EXPECT_GE(state.days_left, CERTIFICATE_MAX_DAYS - 2);
    EXPECT_LE(state.days_left, CERTIFICATE_MAX_DAYS - 1);
    ASSERT_EQ(strlen(state.fingerprint), 95u);
    for (int i = 0; i < 95; i++) {
        char c = state.fingerprint[i];
        if (i % 3 == 2)
            EXPECT_EQ(c, ':') << i;
        else
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << i;
    }
    // Asked about one address more, it falls short; about fewer, it does not.
    const char *const more[] = {"192.168.1.23", "10.0.0.5", "172.16.0.1"};
    EXPECT_EQ(examined(p.pem, more, 3).names_covered, 0);
    EXPECT_EQ(examined(p.pem, lan, 1).names_covered, 1);
    EXPECT_EQ(examined(p.pem, nullptr, 0).names_covered, 1);
}

TEST(TlsCertificate, EveryPairIsNew) {
    made_pair a, b;
    NEED_PAIR(a);
    NEED_PAIR(b);
    EXPECT_STRNE(a.pem.key, b.pem.key);
    EXPECT_STRNE(examined(a.pem, lan, 2).fingerprint, examined(b.pem, lan, 2).fingerprint);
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
        certificate_state state = examined(pem, lan, 2);
        EXPECT_EQ(state.pair_matches, 0) << c.what;
        EXPECT_EQ(state.fingerprint[0], 0) << c.what;
    }
    certificate_pem whole = {const_cast<char *>(cert.c_str()), cert.size(),
                             const_cast<char *>(key.c_str()), key.size()};
    EXPECT_EQ(examined(whole, lan, 2).pair_matches, 1);
}

}  // namespace
