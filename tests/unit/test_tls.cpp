// TLS set-up: the certificate and key naming rule, and the set-up steps that
// do not need a certificate (the set-up hook taking over).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "core/internal.h"
#include "net/tls.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace {

std::set<std::string> existing_files;

int fake_openable(const char *path) { return existing_files.count(path) ? 1 : 0; }

struct naming_case {
    const char *given;
    std::vector<std::string> present;  // files the predicate reports as openable
    const char *certificate;
    const char *key;
};

TEST(TlsFileNames, FindsThePartnerFileWhenItExists) {
    const naming_case cases[] = {
        {"server.pem", {"server.pem", "server-key.pem"}, "server.pem", "server-key.pem"},
        {"server.pem", {"server.pem"}, "server.pem", "server.pem"},
        {"server-key.pem", {"server.pem", "server-key.pem"}, "server.pem", "server-key.pem"},
        {"server-key.pem", {"server-key.pem"}, "server-key.pem", "server-key.pem"},
        // Everything after the first marker is dropped.
        {"my.pem.bak", {"my.pem.bak", "my-key.pem"}, "my.pem.bak", "my-key.pem"},
        {"my.pem.bak", {"my.pem.bak", "my.pem.bak-key.pem"}, "my.pem.bak", "my.pem.bak"},
        {"a-key.pem.old", {"a.pem"}, "a.pem", "a-key.pem.old"},
        {"/etc/x.pem/c.pem", {"/etc/x-key.pem"}, "/etc/x.pem/c.pem", "/etc/x-key.pem"},
        // "-key.pem" wins over ".pem" when both occur.
        {"k.pem-key.pem", {"k.pem.pem", "k.pem-key.pem-key.pem"}, "k.pem.pem", "k.pem-key.pem"},
        // No marker, no partner.
        {"server.crt", {"server.crt", "server-key.pem", "server.pem"}, "server.crt", "server.crt"},
        {"", {"-key.pem", ".pem"}, "", ""},
        {".pem", {"-key.pem"}, ".pem", "-key.pem"},
        {"-key.pem", {".pem"}, ".pem", "-key.pem"},
    };
    for (const naming_case &c : cases) {
        existing_files = std::set<std::string>(c.present.begin(), c.present.end());
        char *certificate = nullptr;
        char *key = nullptr;
        ASSERT_EQ(1, tls_file_names(c.given, fake_openable, &certificate, &key)) << c.given;
        EXPECT_STREQ(c.certificate, certificate) << c.given;
        EXPECT_STREQ(c.key, key) << c.given;
        // Both are separate heap copies, never the given text.
        EXPECT_NE(certificate, key);
        EXPECT_NE(c.given, certificate);
        free(certificate);
        free(key);
    }
}

struct hook_record {
    int calls = 0;
    void *tls_context = nullptr;
    void *user_data = nullptr;
    int answer = 0;
};

hook_record hook_seen;

int recording_tls_hook(void *tls_context, void *user_data) {
    hook_seen.calls++;
    hook_seen.tls_context = tls_context;
    hook_seen.user_data = user_data;
    return hook_seen.answer;
}

std::vector<std::string> logged;

int recording_message_hook(connection *, const char *message) {
    logged.push_back(message);
    return 1;
}

struct tls_server {
    server_context *server = new server_context();

    explicit tls_server(const char *certificate) {
        if (certificate) server->options[SSL_CERTIFICATE] = strdup(certificate);
        server->hooks.tls_setup_hook = recording_tls_hook;
        server->hooks.error_message_hook = recording_message_hook;
        server->user_data = &hook_seen;
        hook_seen = hook_record();
        logged.clear();
    }
    ~tls_server() {
        tls_free_context(server);
        free(server->options[SSL_CERTIFICATE]);
        delete server;
    }
};

// The machine may have no OpenSSL; then set-up can only report that.
bool library_missing() {
    return logged.size() == 1 && logged[0].compare(0, 12, "cannot load ") == 0;
}

TEST(TlsSetup, DoesNothingWithoutCertificate) {
    tls_server s(nullptr);
    EXPECT_EQ(1, setup_tls(s.server));
    EXPECT_EQ(nullptr, s.server->tls_context);
    EXPECT_EQ(0, hook_seen.calls);
    EXPECT_TRUE(logged.empty());
}

TEST(TlsSetup, HookThatLoadsTheCertificateItselfTakesOver) {
    tls_server s("/nonexistent/qv-no-such.pem");
    hook_seen.answer = 1;
    int ok = setup_tls(s.server);
    if (library_missing()) GTEST_SKIP() << logged[0];
    ASSERT_EQ(1, ok) << (logged.empty() ? "" : logged[0]);
    EXPECT_TRUE(logged.empty());
    EXPECT_EQ(1, hook_seen.calls);
    EXPECT_NE(nullptr, s.server->tls_context);
    EXPECT_EQ(s.server->tls_context, hook_seen.tls_context);
    EXPECT_EQ(&hook_seen, hook_seen.user_data);

#ifndef _WIN32
    // A session binds to a socket on the context; one that fails its
    // handshake (the peer is gone) is refused.
    {
        test_support::SocketPair pair;
        ASSERT_TRUE(pair.ok());
        shutdown(pair.test_end, SHUT_WR);
        void *session = tls_new_session(s.server->tls_context, pair.engine_end);
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(0, tls_accept(session));
        tls_free_session(session);
    }
#endif

    tls_teardown_locks();
    tls_free_context(s.server);
    EXPECT_EQ(nullptr, s.server->tls_context);
}

TEST(TlsSetup, HookThatDeclinesLeavesLoadingToTheEngine) {
    tls_server s("/nonexistent/qv-no-such.pem");
    hook_seen.answer = 0;
    int ok = setup_tls(s.server);
    if (library_missing()) GTEST_SKIP() << logged[0];
    EXPECT_EQ(0, ok);
    EXPECT_EQ(1, hook_seen.calls);
    ASSERT_EQ(1u, logged.size());
    const std::string prefix = "cannot open /nonexistent/qv-no-such.pem: ";
    EXPECT_EQ(0, logged[0].compare(0, prefix.size(), prefix)) << logged[0];
    // A failed set-up leaves no context behind.
    EXPECT_EQ(nullptr, s.server->tls_context);
}

TEST(TlsSetup, TwoServersShareTheLibraryAndEachFreesOnlyItsOwn) {
    tls_server first("/nonexistent/a.pem");
    hook_seen.answer = 1;
    int ok = setup_tls(first.server);
    if (library_missing()) GTEST_SKIP() << logged[0];
    ASSERT_EQ(1, ok);
    tls_server second("/nonexistent/b.pem");
    hook_seen.answer = 1;
    ASSERT_EQ(1, setup_tls(second.server));
    tls_teardown_locks();
    tls_free_context(first.server);
#ifndef _WIN32
    // The second server's context still works after the first is gone.
    test_support::SocketPair pair;
    ASSERT_TRUE(pair.ok());
    void *session = tls_new_session(second.server->tls_context, pair.engine_end);
    EXPECT_NE(nullptr, session);
    tls_free_session(session);
#endif
}

}  // namespace
