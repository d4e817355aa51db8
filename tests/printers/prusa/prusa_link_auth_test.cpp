/*
 * Resolves PrusaLink authentication against a fake PrusaLink on loopback in real time and checks
 * that the secret goes only where a host asks for it the right way. The fixture starts the peer
 * and clears the logger before each test. After each test it fails if the peer recorded any "leak"
 * or any log line contains the secret. The tests cover choosing between API key and Digest, the
 * refusal and silence texts, validation of the address string, classifying info JSON, the
 * connection test run before a printer is added, and device discovery; outcome turns each resolve
 * into one comparable string.
 */
#include <gtest/gtest.h>

#include "core/app_logger.h"
#include "printers/access_code_rejected.h"
#include "printers/prusa/prusa_connection_test.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_link_http.h"
#include "support/coro_test.h"
#include "support/fake_prusa_link.h"

namespace {

// The secret is distinctive enough that a substring match in the logs can only come from the
// secret itself.
const QString kSecret = QStringLiteral("s3cr3t-Key-771");

// Real-time requests against the fake PrusaLink on loopback.
struct PrusaLinkAuthTest : testing::Test {
    FakePrusaLink peer;

    void SetUp() override {
        QString error;
        // Without a running peer no test means anything, so SetUp stops here and shows the peer's
        // own error.
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
        // The logger is cleared so that TearDown's scan and the tests' log filters see only lines
        // from the current test.
        AppLogger::instance().clear();
    }

    void TearDown() override {
        // The streamed message runs only when the assertion fails, so indexing the first leak
        // record is reached only when a record exists.
        EXPECT_TRUE(peer.recordsOf(QStringLiteral("leak")).isEmpty())
            << "a secret reached a host that must never see it: "
            << dumpJson(peer.recordsOf("leak")[0]).toStdString();
        for (const QString& line : AppLogger::instance().entries())
            EXPECT_FALSE(line.contains(kSecret)) << "logged: " << line.toStdString();
    }

    // Registers a fake printer with the given id and auth scheme, user "maker" and the key, and
    // returns the host string to connect to.
    QString add(const char* id, const char* auth, QString key = kSecret) {
        return peer.addPrinter(Json{{"id", id}, {"auth", auth}, {"key", toStd(key)}, {"user", "maker"}});
    }

    // The resolved mode's name, or the failure's text.
    static QString outcome(const QString& host, const QString& credential, const QString& user = "maker") {
        // runTask drives the resolve coroutine to its end; AccessCodeRejected is caught first so
        // that credential refusals get the "rejected: " prefix and every other failure yields its
        // plain text.
        try {
            return prusaAuthModeName(runTask(PrusaLinkAuth::resolve(host, credential, user)));
        } catch (const AccessCodeRejected& e) {
            return QStringLiteral("rejected: ") + e.message();
        } catch (const std::exception& e) {
            return errorText(e);
        }
    }
};

} // namespace

TEST_F(PrusaLinkAuthTest, ResolvesEitherModeAndSendsTheSecretOnlyTheWayTheHostAsks) {
    const QString apiKeyHost = add("key", "apikey");
    const QString digestHost = add("digest", "digest");
    EXPECT_EQ(outcome(apiKeyHost, kSecret), QStringLiteral("apiKey"));
    EXPECT_EQ(outcome(digestHost, kSecret), QStringLiteral("digest"));

    // The API-key printer: asked without credentials, then with the key; no Digest attempt.
    EXPECT_EQ(peer.requestLog("key"), QStringList({"GET /api/v1/info 401", "GET /api/v1/info 200"}));
    // Every request to the API-key printer has an empty authorization field, because the key
    // travels outside that header.
    for (const Json& r : peer.recordsOf("request", "key"))
        EXPECT_EQ(r["authorization"], "");
    // The Digest printer never saw an X-Api-Key header (the peer would report a leak).
    for (const Json& r : peer.recordsOf("request", "digest"))
        EXPECT_FALSE(r["apiKey"].get<bool>());
    // The last request to the Digest printer carried a Digest Authorization header; the peer
    // records only the scheme name.
    EXPECT_EQ(peer.recordsOf("request", "digest").last()["authorization"], "Digest");
}

TEST_F(PrusaLinkAuthTest, RefusalTexts) {
    const QString apiKeyHost = add("key", "apikey");
    const QString digestHost = add("digest", "digest");
    const QString webHost = add("web", "html");
    const QString basicHost = add("basic", "basic");
    // Wrong key, wrong password and unknown user all produce the same refusal text, which names
    // the host and the default username.
    const auto rejected = [](const QString& host) {
        return QStringLiteral(
                   "rejected: PrusaLink rejected the credential at %1. Check the password/API key and "
                   "username (default: maker).")
            .arg(host);
    };
    EXPECT_EQ(outcome(apiKeyHost, QStringLiteral("wrong")), rejected(apiKeyHost));
    EXPECT_EQ(outcome(digestHost, QStringLiteral("wrong")), rejected(digestHost));
    EXPECT_EQ(outcome(digestHost, kSecret, QStringLiteral("nobody")), rejected(digestHost));
    // A web server that is not PrusaLink answers, so it is a refusal, not silence; it gets nothing.
    EXPECT_EQ(outcome(webHost, kSecret), rejected(webHost));
    // The non-PrusaLink server got a single GET without credentials; its 200 reply did not look
    // like PrusaLink, so it was never retried with the secret.
    EXPECT_EQ(peer.requestLog("web"), QStringList({"GET /api/v1/info 200"}));
    // A host asking for Basic authentication never gets the password that way.
    EXPECT_EQ(outcome(basicHost, kSecret), rejected(basicHost));

    // Nobody listening.
    const QString silent = QStringLiteral("127.0.0.1:9");
    // Port 9 on loopback has no listener, so the failure is not an AccessCodeRejected and gets no
    // "rejected: " prefix.
    EXPECT_EQ(outcome(silent, kSecret),
              QStringLiteral("PrusaLink did not respond at 127.0.0.1:9. Check that the "
                             "printer is on and on the same network as this computer."));
    // Blank credentials are refused before any traffic.
    peer.clearRecords();
    // A credential of spaces only counts as empty.
    EXPECT_EQ(outcome(apiKeyHost, QStringLiteral("   ")),
              QStringLiteral("PrusaLink password or API key is empty"));
    EXPECT_TRUE(peer.recordsOf("request").isEmpty());
}

TEST_F(PrusaLinkAuthTest, PrinterAddressIsAHostWithAnOptionalPortOnly) {
    // Accepted forms are a bare IPv4 address, IPv4 with a port, plain or .local names, and IPv6
    // with or without brackets.
    for (const char* good :
         {"192.0.2.7", "192.0.2.7:8080", "printer.local", "mk4-1", "[::1]:80", "::1", "fe80::1"})
        EXPECT_NO_THROW(PrusaLinkHttp::checkHost(QString::fromLatin1(good))) << good;
    // Rejected forms: a scheme, a path, user info, port 0 or above 65535, a query, a fragment, a
    // space, or a leading hyphen; each must throw RorediError with the same wording.
    for (const char* bad :
         {"", "http://192.0.2.7", "192.0.2.7/api", "maker:pw@192.0.2.7", "192.0.2.7:0", "192.0.2.7:99999",
          "192.0.2.7?x=1", "192.0.2.7#f", "a b", "192.0.2.7:80/x", "-host"}) {
        SCOPED_TRACE(bad);
        try {
            PrusaLinkHttp::checkHost(QString::fromLatin1(bad));
            // Reached only if checkHost returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const RorediError& e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("is not a host name or IP address")))
                << e.message().toStdString();
        }
    }
    // Resolution refuses such an address before sending anything.
    EXPECT_TRUE(
        outcome(QStringLiteral("127.0.0.1:9/x"), kSecret).contains(QStringLiteral("is not a host name")));
}

TEST(PrusaLinkAuthInfo, LooksLikePrusaInfo) {
    struct Case {
        const char* json;
        bool prusa;
    };
    // An object counts as PrusaLink info if it has a non-blank serial (string or number), a
    // firmware key, or a printer_type key even when it is null; a hostname alone, an array or a
    // bare string does not.
    const Case cases[] = {
        {R"({"serial":"CZPX1234"})", true}, {R"({"serial":"   "})", false},
        {R"({"serial":12345})", true},      {R"({"firmware":"6.1.3"})", true},
        {R"({"printer_type":null})", true}, {R"({"hostname":"router"})", false},
        {R"([{"serial":"x"}])", false},     {R"("serial")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrusaLinkAuth::looksLikePrusaInfo(Json::parse(c.json)), c.prusa) << c.json;
}

TEST_F(PrusaLinkAuthTest, ConnectionTestBeforeAddingAPrinter) {
    const QString digestHost = add("digest", "digest");
    // On success verify returns the resolved mode and writes exactly one OK line naming the
    // serial, host, mode, printer state and nozzle temperature.
    EXPECT_EQ(runTask(PrusaConnectionTest::verify(digestHost, kSecret, QStringLiteral("maker"))),
              PrusaAuthMode::digest);
    const auto ok = AppLogger::instance().entries().filter(
        QStringLiteral("PrusaLink test OK for SN-digest at ") + digestHost);
    ASSERT_EQ(ok.size(), 1);
    EXPECT_TRUE(ok[0].contains(QStringLiteral("(digest, state=IDLE nozzle=24.5°)"))) << ok[0].toStdString();

    // A wrong credential makes verify return nullopt and log the failure instead of throwing.
    EXPECT_EQ(runTask(PrusaConnectionTest::verify(digestHost, QStringLiteral("wrong"), QString())),
              std::nullopt);
    EXPECT_EQ(AppLogger::instance()
                  .entries()
                  .filter(QStringLiteral("PrusaLink auth failed for %1: PrusaLink rejected the credential at")
                              .arg(digestHost))
                  .size(),
              1);
    // A blank credential also ends as nullopt rather than an exception.
    EXPECT_EQ(runTask(PrusaConnectionTest::verify(digestHost, QStringLiteral(" "), QString())), std::nullopt);
}

TEST_F(PrusaLinkAuthTest, DiscoverDeviceGivesTheSecretOnlyToPrusaLink) {
    const QString apiKeyHost = add("key", "apikey");
    const QString digestHost = add("digest", "digest");
    const QString webHost = add("web", "html");
    const QString basicHost = add("basic", "basic");
    PrusaLinkCredentials credentials;
    credentials.accessCredential = kSecret;

    // With no stored mode, discovery resolves the mode and builds the device from the host's info
    // JSON.
    const auto found =
        runTask(PrusaLinkAuth::discoverDevice(credentials, digestHost, std::chrono::seconds(3)));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, PrinterType::prusa);
    EXPECT_EQ(found->serial, "SN-digest");
    EXPECT_EQ(found->ip, digestHost);

    // With a mode already known, every host is first asked without the secret; hosts that are not
    // PrusaLink, or challenge for another kind of authentication, get nothing (TearDown checks the
    // peer saw no leak).
    for (const auto& [mode, host, expectFound] : {std::tuple{PrusaAuthMode::apiKey, apiKeyHost, true},
                                                  std::tuple{PrusaAuthMode::apiKey, digestHost, false},
                                                  std::tuple{PrusaAuthMode::apiKey, webHost, false},
                                                  std::tuple{PrusaAuthMode::apiKey, basicHost, false},
                                                  std::tuple{PrusaAuthMode::digest, webHost, false}}) {
        const auto device = runTask(
            PrusaLinkAuth::discoverDevice(credentials.copyWith(mode), host, std::chrono::seconds(3), "mk4"));
        // Only an API-key printer queried in API-key mode is found; a mismatched mode or a
        // non-PrusaLink host gives nullopt, not an error.
        EXPECT_EQ(device.has_value(), expectFound) << host.toStdString();
    }
    // Without a stored mode the same web host is a refusal and throws, unlike the nullopt it gives
    // when a mode is already set.
    EXPECT_THROW(runTask(PrusaLinkAuth::discoverDevice(credentials, webHost, std::chrono::seconds(3))),
                 AccessCodeRejected);
}

TEST(PrusaLinkAuthInfo, DeviceFromInfoJson) {
    // The serial is trimmed and the hostname becomes the name; with no serial the serial is
    // "prusa-" plus the address, and the name is "Prusa at" plus the address unless a fallback
    // name is passed.
    const auto named = PrusaLinkAuth::deviceFromInfoJson(
        Json::parse(R"({"serial":" CZPX1 ","hostname":"prusa-mk4","printer_type":"1.4.0"})"), "127.0.0.5",
        "fallback");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->serial, "CZPX1");
    EXPECT_EQ(named->name, "prusa-mk4");
    EXPECT_EQ(named->ip, "127.0.0.5");

    const auto bare = PrusaLinkAuth::deviceFromInfoJson(Json::parse(R"({"firmware":"6.1.3"})"), "127.0.0.5");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->serial, "prusa-127.0.0.5");
    EXPECT_EQ(bare->name, "Prusa at 127.0.0.5");
    EXPECT_FALSE(bare->hasKnownSerial());
    EXPECT_EQ(
        PrusaLinkAuth::deviceFromInfoJson(Json::parse(R"({"firmware":"6.1.3"})"), "h", "Shop MK4")->name,
        "Shop MK4");
    // Info that does not look like PrusaLink yields no device.
    EXPECT_FALSE(PrusaLinkAuth::deviceFromInfoJson(Json::parse(R"({"hostname":"router"})"), "127.0.0.5"));
}
