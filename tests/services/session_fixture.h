/*
 * Builds one RorediSession per test over a FakePrinterAdapter, a CredentialStore in a temporary
 * folder, a loopback MJPEG server and a manual clock, and records what the session reports.
 * makeSession passes a factory that creates the fake, keeps a raw pointer to it and runs
 * prepareAdapter first, so tests shape the fake before start. The destructor stops any running
 * session while the other members still exist.
 */
#pragma once

#include <QTemporaryDir>

#include <memory>

#include "core/manual_clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "services/fake_printer_adapter.h"
#include "services/roredi_session.h"
#include "support/coro_test.h"

// One session over a fake driver, a file store in a temporary folder, a loopback MJPEG server
// and virtual time. The fake cloud, when a test needs it, is started by the test.
struct SessionFixture {
    ManualClock manual;
    // Members are built in order and destroyed in reverse, so manual outlives this scope.
    ManualClock::Scope clockScope{manual};
    QTemporaryDir data;
    CredentialStore store{std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json")),
                          data.path()};
    LanMjpegServer mjpeg{quint16(0)};
    PrinterConfig config;
    Credentials credentials;
    // Non-owning pointer to the fake the current session owns; it is valid only while that session
    // holds it.
    FakePrinterAdapter* adapter = nullptr;
    std::function<void(FakePrinterAdapter&)> prepareAdapter;
    QList<PrinterRuntimeState> published;
    QList<bool> cloudChanges;
    int configSaves = 0;
    std::unique_ptr<RorediSession> session;

    SessionFixture() {
        config.id = QStringLiteral("printer-1");
        config.type = PrinterType::bambu;
        config.lanSerial = QStringLiteral("01S00C123456789");
        config.ipAddress = QStringLiteral("127.0.0.1");
        config.accessCredential = QStringLiteral("12345678");
        mjpeg.setListenAddress(QHostAddress::LocalHost);
    }

    void makeSession() {
        RorediSession::Callbacks callbacks;
        callbacks.onCloudConnectionChanged = [this](bool c) { cloudChanges << c; };
        callbacks.onConfigChanged = [this]() -> QCoro::Task<void> {
            ++configSaves;
            co_return;
        };
        callbacks.onRuntimeState = [this](const PrinterRuntimeState& s) { published << s; };
        session = std::make_unique<RorediSession>(config, credentials, &mjpeg, std::move(callbacks), store,
                                                  [this](const PrinterConfig&, PrinterAdapterCallbacks cb) {
                                                      auto fake =
                                                          std::make_unique<FakePrinterAdapter>(std::move(cb));
                                                      adapter = fake.get();
                                                      if (prepareAdapter)
                                                          prepareAdapter(*fake);
                                                      return fake;
                                                  });
    }

    PrinterRuntimeState last() const {
        // Before anything is published, this returns the empty state instead of reading from an
        // empty list.
        return published.isEmpty() ? PrinterRuntimeState::empty() : published.last();
    }

    ~SessionFixture() {
        if (session) {
            runTask(session->stop());
            session.reset();
        }
        // Runs queued events so pending callbacks finish before the members are destroyed.
        processEvents();
    }
};
