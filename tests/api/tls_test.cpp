// Server certificates are verified: a peer whose certificate no trusted authority signed is no reply at all.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <thread>

#include "api_test_util.h"

namespace zu {
namespace {

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A self-signed certificate for 127.0.0.1, made afresh for the test.
std::pair<std::unique_ptr<X509, X509Deleter>, std::unique_ptr<EVP_PKEY, KeyDeleter>> self_signed() {
    // A fresh P-256 key for each run; the unique_ptr frees it through KeyDeleter once the test is
    // done with it.
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    // The value 2 means an X.509 v3 certificate, which is the version that can carry the
    // subjectAltName extension added below.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // The certificate is valid from an hour ago until an hour from now, so small clock differences
    // cannot make it expired or not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // The issuer is the subject itself, so no trusted authority signed this certificate.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
        X509_add_ext(cert.get(), san, -1);
        X509_EXTENSION_free(san);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return {std::move(cert), std::move(key)};
}

TEST(TlsTest, AnUntrustedCertificateIsOfflineAndNothingIsAsked) {
    auto [cert, key] = self_signed();
    httplib::SSLServer server(cert.get(), key.get());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> asked{0};
    // Each request that reaches this handler counts as one in asked, so a nonzero count means a
    // request got through the TLS handshake.
    server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content(R"({"data":1})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto api = test::client_for("https://127.0.0.1:" + std::to_string(port));
    auto r = api->send(ApiClient::Method::Get, "/connect", "zu_token", std::nullopt, "d");
    api.reset();
    server.stop();
    t.join();
    ASSERT_FALSE(r.has_value());
    // A rejected certificate surfaces as Offline, the same kind as a server that gives no reply.
    EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
    EXPECT_EQ(asked.load(), 0);
}

}  // namespace
}  // namespace zu
