/*
 * A gtest fixture that builds a RorediManager on a credential store in a temporary folder and
 * injects fake discovery finders, printer checks and adapters. Tests write printers and
 * credentials with seed, then call initialize, which wires the fakes into the manager and runs its
 * initialize task. Tests can reach each created adapter through adapters. The destructor stops the
 * manager and flushes pending deletions.
 */
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include <map>
#include <memory>

#include "core/manual_clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "services/fake_printer_adapter.h"
#include "services/roredi_manager.h"
#include "support/coro_test.h"
#include "support/temp_env.h"
#include "ui/fake_discovery_finders.h"
#include "ui/qstring_printer.h"

// A manager over a file store in a temporary folder, with scripted drivers, scripted discovery
// finders and connection checks (no network interface: nothing is ever sent), virtual time, a
// loopback camera server and a cloud address on loopback where nothing listens.
struct UiFixture : testing::Test {
    ManualClock manual;
    // Declared after manual, so the scope is built after the clock it takes and destroyed before
    // it.
    ManualClock::Scope clockScope{manual};
    ScopedEnv lanPort{"ROREDI_LAN_PORT", "0"};
    ScopedEnv cloud{"ROREDI_STATUS_SERVER", "http://127.0.0.1:9"};
    // Declared before store, so the folder exists when store takes its path and still exists while
    // store is destroyed.
    QTemporaryDir data;
    CredentialStore store{std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json")),
                          data.path()};
    std::unique_ptr<RorediManager> manager;
    std::map<QString, FakePrinterAdapter*> adapters;
    std::shared_ptr<FakeDiscoveryFinders> finders = std::make_shared<FakeDiscoveryFinders>();
    std::shared_ptr<FakePrinterChecks> checks = std::make_shared<FakePrinterChecks>();

    // Only id, serial and type vary; every config gets the loopback address and the same access
    // credential.
    static PrinterConfig printer(const QString& id, const QString& serial,
                                 PrinterType type = PrinterType::bambu) {
        PrinterConfig c;
        c.id = id;
        c.type = type;
        c.lanSerial = serial;
        c.ipAddress = QStringLiteral("127.0.0.1");
        c.accessCredential = QStringLiteral("31415926");
        return c;
    }

    void seed(const QList<PrinterConfig>& printers, const Credentials& credentials) {
        runTask(store.savePrinters(printers));
        runTask(store.saveCredentials(credentials));
    }

    void initialize() {
        manager = std::make_unique<RorediManager>(store);
        manager->mjpegServer().setListenAddress(QHostAddress::LocalHost);
        // The fakes are installed before manager->initialize runs, so anything that call creates
        // already uses them.
        manager->setDiscoveryFinders(finders);
        manager->setPrinterChecks(checks);
        manager->setAdapterFactory([this](const PrinterConfig& config, PrinterAdapterCallbacks cb) {
            auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
            // Ownership moves to the manager; the map keeps a raw pointer that is valid only while
            // the manager holds that adapter, and a second adapter for the same id replaces the
            // entry.
            adapters[config.id] = fake.get();
            return fake;
        });
        runTask(manager->initialize());
    }

    ~UiFixture() override {
        // stopAll runs while the manager is intact; DeferredDelete then processes objects queued
        // with deleteLater before the temporary folder goes away.
        if (manager)
            runTask(manager->stopAll());
        manager.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
};
