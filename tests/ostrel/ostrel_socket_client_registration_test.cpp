/*
 * Tests how the socket client registers with a fake cloud, says a signed hello, and reacts to
 * refusals, timeouts, deletion, camera changes and unregistering. Each test builds the client
 * through the fixture with makeClient and connectClient. It then inspects what the fake cloud
 * recorded under each event name, what the client sent (read with sent after flush), and fixture
 * lists such as registrations, errors and keyRejections. Timeouts and the staggered set-up run on
 * the manual clock, which the tests advance by hand, so nothing waits in real time.
 */
#include "ostrel_client_fixture.h"

namespace {

// Returns the keys in the order the object yields them, so comparing the result with a fixed
// vector checks both the exact set of fields and their order; an empty object gives an empty
// vector.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// With no stored serial the first connect must register and then say hello with the serial the
// cloud assigned. The register payload's fields and their order are pinned, and its public key
// must equal the stored PEM exactly.
TEST_F(OstrelClientTest, FirstConnectRegistersThenSaysHelloWithTheNewSerial) {
    makeClient();
    connectClient();
    ASSERT_EQ(cloud.events("register").size(), 1);
    const Json reg = cloud.events("register")[0]["payload"];
    EXPECT_EQ(keysOf(reg), (std::vector<std::string>{"mfg", "email", "pin", "publicKey", "mfgSn", "myInfo"}));
    EXPECT_EQ(reg["mfg"], "bambu");
    EXPECT_EQ(reg["email"], "me@example.org");
    EXPECT_EQ(reg["pin"], "4321");
    EXPECT_EQ(toQ(reg["publicKey"]), publicPem()); // byte for byte
    EXPECT_EQ(reg["mfgSn"], "01P00A123456789");
    EXPECT_EQ(reg["myInfo"]["MAC"], toStd(config.registrationMac()));

    ASSERT_EQ(cloud.events("hello").size(), 1);
    const Json helloRecord = cloud.events("hello")[0];
    // "verified" is the fake cloud's own check of the hello signature against the key it holds for
    // that serial.
    EXPECT_TRUE(helloRecord["verified"].get<bool>()) << "the cloud's own RSA check must accept our signature";
    const Json hello = helloRecord["payload"];
    EXPECT_EQ(keysOf(hello), (std::vector<std::string>{
                                 "serialNumber", "signature", "MAC", "protocol", "version", "rorediVersion",
                                 "mfgSn", "localIP", "rotateImg", "transformImg", "camOff", "printerMake"}));
    EXPECT_EQ(hello["serialNumber"], "OC000001");
    EXPECT_EQ(hello["protocol"], "2.0");
    EXPECT_EQ(hello["version"], "1.4.2"); // no firmware version: the application's
    EXPECT_EQ(hello["localIP"], "192.0.2.40");
    EXPECT_EQ(hello["camOff"], false);
    EXPECT_EQ(hello["printerMake"], toStd(config.ostrelPrinterMake()));

    // Once authenticated, the new serial reaches the registrations list, the config and the
    // client's log label. After a flush, exactly one status, one statusUpdate and one printer-type
    // message have gone out.
    EXPECT_EQ(registrations, QStringList{"OC000001"});
    EXPECT_EQ(config.cloudSerial, QString("OC000001"));
    EXPECT_TRUE(config.registered);
    EXPECT_TRUE(client->authenticated());
    EXPECT_EQ(authChanges.last(), true);
    EXPECT_EQ(client->logLabel(), "OC000001");
    flush();
    EXPECT_EQ(sent("status").size(), 1);
    EXPECT_EQ(sent("statusUpdate").size(), 1);
    ASSERT_EQ(sent("ostrelBoxPrinterType").size(), 1);
    EXPECT_EQ(sent("ostrelBoxPrinterType")[0]["printerType"], toStd(config.ostrelPrinterMake()));
}

// Only a registered config with a plain serial skips registration. A serial with a -DELETED-
// suffix, an empty serial, or registered=false each force a new register before the hello.
TEST_F(OstrelClientTest, WhetherToRegisterFollowsTheStoredSerial) {
    struct Case {
        bool registered;
        std::optional<QString> serial;
        bool expectRegister;
    };
    const std::vector<Case> cases = {
        {true, "OC777", false},
        {true, "OC777-DELETED-1700000000", true},
        {true, "", true},
        {false, "OC777", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial.value_or("(none)").toStdString() + (c.registered ? " registered" : ""));
        // Records are cleared and OC777 is pre-registered again on every pass, so the register
        // count covers this case only; the disconnect at the end of the loop closes the link
        // before the next makeClient.
        cloud.clearRecords();
        preRegister("OC777");
        config.registered = c.registered;
        config.cloudSerial = c.serial;
        makeClient();
        connectClient();
        EXPECT_EQ(cloud.events("register").size(), c.expectRegister ? 1 : 0);
        ASSERT_EQ(cloud.events("hello").size(), 1);
        const Json hello = cloud.events("hello")[0]["payload"];
        // Only a skipped registration makes the serial predictable; a new registration uses
        // whatever serial the cloud hands out.
        if (!c.expectRegister) {
            EXPECT_EQ(hello["serialNumber"], "OC777");
        }
        EXPECT_TRUE(cloud.events("hello")[0]["verified"].get<bool>());
        EXPECT_TRUE(client->authenticated());
        runTask(client->disconnect());
    }
}

TEST_F(OstrelClientTest, HelloCarriesCameraFactsAndFirmware) {
    preRegister("OC5");
    firmware = "01.08.02.00";
    camUrl = "http://192.0.2.9:18765/mjpeg/OC5";
    // With makeClient(false) the hello must report camOff=true. It must also carry the camera URL,
    // and it must send the firmware as version and the application version as rorediVersion.
    makeClient(false);
    connectClient();
    const Json hello = cloud.events("hello")[0]["payload"];
    EXPECT_EQ(hello["camOff"], true);
    EXPECT_EQ(hello["camUrl"], "http://192.0.2.9:18765/mjpeg/OC5");
    EXPECT_EQ(hello["version"], "01.08.02.00");
    EXPECT_EQ(hello["rorediVersion"], "1.4.2");
    EXPECT_TRUE(logged("EVENT", "OC5: Ostrel hello camOff=true camUrl=http://192.0.2.9:18765/mjpeg/OC5"));

    // The staggered set-up: capabilities, the command list, versions, then the uploader.
    advanceWithEvents(manual, std::chrono::seconds(11), std::chrono::milliseconds(250));
    flush();
    ASSERT_EQ(sent("capabilities").size(), 1);
    ASSERT_EQ(sent("customCommandList").size(), 1);
    ASSERT_EQ(sent("setVersion").size(), 1);
    EXPECT_EQ(sent("setVersion")[0],
              (Json{{"serialNumber", "OC5"}, {"runningVersion", "01.08.02.00"}, {"rorediVersion", "1.4.2"}}));
    EXPECT_TRUE(uploaderCalls.contains("start 0  0")) << uploaderCalls.join(", ").toStdString();
    // Capabilities come back asynchronously in the cloud's answer, so the test polls until the
    // list is filled.
    ASSERT_TRUE(waitUntil([&] { return !client->capabilities().isEmpty(); }));
    EXPECT_EQ(client->capabilities(), (QStringList{"camera", "jog", "customCommands"}));

    // A capabilities answer for another printer changes nothing.
    cloud.emitTo("capabilitiesResponse", Json{{"serialNumber", "OTHER"}, {"capabilities", {"x"}}});
    flush();
    processEvents(50);
    // The size stays 3, so the answer tagged with another serial was dropped and did not replace
    // the list.
    EXPECT_EQ(client->capabilities().size(), 3);
}

// Without a firmware string, setVersion carries only the serial, and runningVersion falls back to
// the application version; there is no rorediVersion field.
TEST_F(OstrelClientTest, SetVersionWithoutFirmwareSendsTheAppVersionOnly) {
    preRegister("OC5");
    makeClient();
    connectClient();
    client->emitSetVersion();
    flush();
    ASSERT_EQ(sent("setVersion").size(), 1);
    EXPECT_EQ(sent("setVersion")[0], (Json{{"serialNumber", "OC5"}, {"runningVersion", "1.4.2"}}));
}

TEST_F(OstrelClientTest, DisconnectCancelsThePendingSetUp) {
    preRegister("OC5");
    makeClient();
    connectClient();
    // Disconnecting before the set-up timers fire must flip authentication off. Advancing 11 s
    // afterwards must send nothing and start no uploader, which shows the pending steps were
    // cancelled and not merely delayed.
    runTask(client->disconnect(false));
    EXPECT_EQ(authChanges.last(), false);
    advanceWithEvents(manual, std::chrono::seconds(11), std::chrono::milliseconds(500));
    flush();
    EXPECT_TRUE(sent("capabilities").isEmpty());
    EXPECT_TRUE(sent("setVersion").isEmpty());
    EXPECT_FALSE(uploaderCalls.filter("start").size());
}

// The cloud holds a different public key for OC9, so the hello signature cannot pass. A refusal
// whose message mentions a signature, in any letter case, goes to keyRejections; any other refusal
// goes to errors, and an empty message is shown as FAILED.
TEST_F(OstrelClientTest, HelloRefusalsAreKeyRejectionsOnlyWhenTheySpeakOfASignature) {
    struct Case {
        Json config;
        QString expected;
        bool keyRejection;
    };
    const std::vector<Case> cases = {
        {Json{{"hello", "normal"}}, "Ostrel hello failed: Invalid signature for this printer", true},
        {Json{{"hello", "fail"}, {"helloMessage", "Bad SIGNATURE"}}, "Ostrel hello failed: Bad SIGNATURE",
         true},
        {Json{{"hello", "fail"}, {"helloMessage", "account suspended"}},
         "Ostrel hello failed: account suspended", false},
        {Json{{"hello", "fail"}, {"helloMessage", ""}}, "Ostrel hello failed: FAILED", false},
    };
    // The cloud knows this printer under a key that is not ours.
    RsaKeyPairStore other(dir.path() + "/other/public.pem", dir.path() + "/other/private.pem");
    runTask(other.ensureKeys());
    QFile otherPem(other.publicKeyFile());
    ASSERT_TRUE(otherPem.open(QIODevice::ReadOnly));
    // Our own key pair is created as well, separate from the other one, so the client signs with a
    // key the cloud does not hold.
    runTask(keys.ensureKeys());
    cloud.addPrinter("OC9", QString::fromUtf8(otherPem.readAll()));
    config.registered = true;
    config.cloudSerial = "OC9";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        errors.clear();
        keyRejections.clear();
        cloud.configure(c.config);
        makeClient();
        connectClient();
        EXPECT_FALSE(client->authenticated());
        // Exactly one of the two lists holds exactly the expected message, and the other stays
        // empty.
        EXPECT_EQ(c.keyRejection ? keyRejections : errors, QStringList{c.expected});
        EXPECT_TRUE((c.keyRejection ? errors : keyRejections).isEmpty());
    }
}

TEST_F(OstrelClientTest, AHelloResponseWithNothingInItIsUnknown) {
    preRegister("OC5");
    // The cloud stays silent so that the test can inject an empty helloResponse itself. The
    // connect must still finish, reporting the reason as unknown.
    cloud.configure(Json{{"hello", "silent"}});
    makeClient();
    auto c = startTask(client->connect());
    ASSERT_TRUE(cloud.waitForEvents("hello"));
    cloud.emitTo("helloResponse", Json::object());
    ASSERT_TRUE(waitUntil([&] { return c.done(); }));
    EXPECT_EQ(errors, QStringList{"Ostrel hello failed: unknown"});
}

TEST_F(OstrelClientTest, ARefusedRegistrationIsReportedAndNoHelloFollows) {
    // A refused registration reports the cloud's reason and stops there: no hello follows, no
    // serial is handed over, and the client is not authenticated. The deleted-style serial forces
    // the register step.
    cloud.configure(Json{{"register", "fail"}, {"registerReason", "wrong PIN"}});
    config.registered = true;
    config.cloudSerial = "OC1-DELETED-5";
    makeClient();
    connectClient();
    EXPECT_EQ(errors, QStringList{"Ostrel register failed: wrong PIN"});
    EXPECT_TRUE(cloud.events("hello").isEmpty());
    EXPECT_TRUE(registrations.isEmpty());
    EXPECT_FALSE(client->authenticated());
}

// Each case silences one step. Advancing the manual clock 30 s must end connect with an error
// naming that step.
TEST_F(OstrelClientTest, SilentCloudTimesOutInVirtualTime) {
    struct Case {
        const char* key;
        QString expected;
    };
    for (const Case& c :
         {Case{"register", "Ostrel register timed out"}, Case{"hello", "Ostrel hello timed out"}}) {
        SCOPED_TRACE(c.key);
        // Both steps are reset to normal first, so the silent setting from the previous case does
        // not carry over.
        cloud.configure(Json{{"register", "normal"}, {"hello", "normal"}});
        cloud.configure(Json{{c.key, "silent"}});
        config.registered = false;
        config.cloudSerial.reset();
        makeClient();
        auto connect = startTask(client->connect());
        ASSERT_TRUE(cloud.waitForEvents(c.key));
        manual.advance(std::chrono::seconds(30));
        ASSERT_TRUE(waitUntil([&] { return connect.done(); }));
        EXPECT_EQ(connect.errorText(), c.expected);
        cloud.clearRecords();
    }
}

// Closing the link while the first hello waits ends the connect at once, and a closed link is no
// error to show: the attempt was superseded, not refused.
TEST_F(OstrelClientTest, ClosingTheLinkDuringTheFirstHelloEndsItAtOnceWithoutAnError) {
    cloud.configure(Json{{"hello", "silent"}});
    makeClient();
    auto connect = startTask(client->connect());
    ASSERT_TRUE(cloud.waitForEvents("hello"));
    processEvents(20);
    runTask(client->disconnect());
    ASSERT_TRUE(waitUntil([&] { return connect.done(); }, 2000));
    // The connect ends with a closed-connection error. Even after 60 more virtual seconds, errors
    // stays empty, so no hello timeout fires later.
    EXPECT_EQ(connect.errorText(), "Ostrel connection closed");
    manual.advance(std::chrono::seconds(60));
    processEvents(20);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    // Registration had already completed before the hello stalled, so its serial was still handed
    // over.
    EXPECT_EQ(registrations, QStringList{"OC000001"});
}

TEST_F(OstrelClientTest, ADeletedPrinterGetsNewKeysRegistersAgainAndSaysHello) {
    preRegister("OC3");
    const QString oldKey = publicPem();
    // Once OC3 is deleted, the client must clear its stored keys exactly once, make a new pair,
    // register it and say hello again. Hello index 1 is the one sent with the new serial.
    cloud.deletePrinter("OC3");
    makeClient();
    connectClient();
    // connect() returns once the new registration is stored and has said hello.
    EXPECT_EQ(clearings, 1);
    EXPECT_EQ(config.cloudSerial, QString("OC000001"));
    EXPECT_EQ(registrations, QStringList{"OC000001"}) << "the new serial is handed over for saving";
    EXPECT_NE(publicPem(), oldKey);
    ASSERT_TRUE(cloud.waitForEvents("register"));
    EXPECT_EQ(toQ(cloud.events("register")[0]["payload"]["publicKey"]), publicPem());
    EXPECT_TRUE(config.registered);
    EXPECT_TRUE(client->authenticated());
    ASSERT_TRUE(cloud.waitForEvents("hello", 2));
    EXPECT_EQ(cloud.events("hello")[1]["payload"]["serialNumber"], "OC000001");
    EXPECT_TRUE(cloud.events("hello")[1]["verified"].get<bool>());

    // The next connect says hello with the new serial and key, without registering.
    makeClient();
    connectClient();
    EXPECT_TRUE(client->authenticated());
    ASSERT_TRUE(cloud.waitForEvents("hello", 3));
    EXPECT_TRUE(cloud.events("hello").last()["verified"].get<bool>());
    EXPECT_EQ(cloud.events("hello").last()["payload"]["serialNumber"], "OC000001");
    flush();
    // Across both connects the cloud saw a single register.
    EXPECT_EQ(cloud.events("register").size(), 1);
}

TEST_F(OstrelClientTest, CameraChangesSayHelloAgain) {
    preRegister("OC5");
    makeClient();
    connectClient();
    // Repeating the current camera availability sends nothing. A real change sends a fresh signed
    // hello and stops the uploader.
    client->updateCameraAvailable(true); // unchanged: nothing
    client->updateCameraAvailable(false);
    ASSERT_TRUE(cloud.waitForEvents("hello", 2));
    EXPECT_EQ(cloud.events("hello")[1]["payload"]["camOff"], true);
    EXPECT_TRUE(cloud.events("hello")[1]["verified"].get<bool>());
    EXPECT_TRUE(uploaderCalls.contains("stop"));

    camUrl = "http://127.0.0.1:18765/mjpeg/OC5";
    runTask(client->resyncCamUrl());
    ASSERT_TRUE(cloud.waitForEvents("hello", 3));
    EXPECT_EQ(cloud.events("hello")[2]["payload"]["camUrl"], "http://127.0.0.1:18765/mjpeg/OC5");
    // resyncCamUrl says hello only when the URL differs from the last one sent, so the count stays
    // at 3.
    runTask(client->resyncCamUrl()); // same URL: no hello
    flush();
    EXPECT_EQ(cloud.events("hello").size(), 3);
}

TEST_F(OstrelClientTest, UnregisterTellsTheCloudAndForgetsTheKeys) {
    preRegister("OC5");
    makeClient();
    connectClient();
    // unregister sends only the serial. It then deletes both key files, clears the registered flag
    // and the serial, and drops the socket.
    runTask(client->unregister());
    ASSERT_TRUE(cloud.waitForEvents("unregister"));
    EXPECT_EQ(cloud.events("unregister")[0]["payload"], (Json{{"serialNumber", "OC5"}}));
    EXPECT_FALSE(QFile::exists(keyPath(true)));
    EXPECT_FALSE(QFile::exists(keyPath(false)));
    EXPECT_FALSE(config.registered);
    EXPECT_FALSE(config.cloudSerial);
    EXPECT_FALSE(hub->hasSocket());
}

TEST_F(OstrelClientTest, TheDeleteCommandDropsTheRegistrationAndTheSocket) {
    preRegister("OC5");
    makeClient();
    connectClient();
    // The cloud's delete command counts one deletion and drops the socket. The client asked for
    // that disconnect itself, so it is not recorded as a drop, and no printer command results.
    cloud.emitTo("delete", Json::object());
    ASSERT_TRUE(waitUntil([&] { return deletions == 1 && !hub->hasSocket(); }));
    EXPECT_FALSE(client->authenticated());
    EXPECT_TRUE(drops.isEmpty()) << "a disconnect we asked for is not a drop";
    EXPECT_TRUE(commands.isEmpty());
}

TEST_F(OstrelClientTest, UploadUrlsNeedASerialAndASocket) {
    makeClient();
    // With no serial and no socket, requestUploadUrl yields nothing. After connecting, it returns
    // the serial, the type and a URL on the local fake cloud.
    EXPECT_FALSE(runTask(client->requestUploadUrl("", "idle")));
    preRegister("OC5");
    connectClient();
    const auto target = runTask(client->requestUploadUrl("J1", "printing"));
    ASSERT_TRUE(target);
    EXPECT_EQ((*target)["serialNumber"], "OC5");
    EXPECT_EQ((*target)["type"], "printing");
    EXPECT_TRUE((*target)["url"].get<std::string>().starts_with("http://127.0.0.1:"));
}

} // namespace
