#pragma once

#include <gtest/gtest.h>

#include <QMap>
#include <QTemporaryDir>

#include <map>
#include <memory>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/file_store.h"
#include "services/fake_discovery_finders.h"
#include "services/fake_printer_adapter.h"
#include "services/roredi_manager.h"
#include "support/coro_test.h"
#include "support/pending_task.h"
#include "support/temp_env.h"

using namespace std::chrono_literals;

// A manager over a file store in a temporary folder, with finders and connection checks served
// from tables, fake drivers that connect only where their printer is now (`at`), and virtual time.
// Nothing here opens a network socket except the camera server on a loopback port.
struct DiscoveryManagerFixture : testing::Test {
    ManualClock manual;
    ManualClock::Scope clockScope{manual};
    ScopedEnv lanPort{"ROREDI_LAN_PORT", "0"};
    QTemporaryDir data;
    CredentialStore store{std::make_shared<FileStore>(data.path() + QStringLiteral("/settings.json")),
                          data.path()};
    std::shared_ptr<FakeDiscoveryFinders> finders = std::make_shared<FakeDiscoveryFinders>();
    std::shared_ptr<FakePrinterChecks> checks = std::make_shared<FakePrinterChecks>();
    std::unique_ptr<RorediManager> manager;
    // Where each printer (by LAN serial) answers now; a driver made for another address never connects.
    QMap<QString, QString> at;
    // Printers (by LAN serial) whose driver fails this many connects first, wherever they are.
    QMap<QString, int> failingConnects;
    // The access code each driver was made with, by LAN serial, in order.
    QMap<QString, QStringList> driverCodes;
    std::map<QString, FakePrinterAdapter*> adapters;

    DiscoveryManagerFixture() { AppLogger::instance().clear(); }

    static PrinterConfig bambu(const char* id, const char* serial, const char* ip) {
        PrinterConfig c;
        c.id = QString::fromUtf8(id);
        c.type = PrinterType::bambu;
        c.lanSerial = QString::fromUtf8(serial);
        c.ipAddress = QString::fromUtf8(ip);
        c.accessCredential = QStringLiteral("12345678");
        c.model = QStringLiteral("X1C");
        return c;
    }
    static DiscoveredDevice device(PrinterType type, const char* serial, const char* ip,
                                   std::optional<QString> model = std::nullopt) {
        DiscoveredDevice d;
        d.type = type;
        d.serial = QString::fromUtf8(serial);
        d.ip = QString::fromUtf8(ip);
        d.model = std::move(model);
        return d;
    }

    void seed(const QList<PrinterConfig>& printers) { runTask(store.savePrinters(printers)); }

    void initialize() {
        manager = std::make_unique<RorediManager>(store);
        manager->mjpegServer().setListenAddress(QHostAddress::LocalHost);
        manager->setDiscoveryFinders(finders);
        manager->setPrinterChecks(checks);
        manager->setAdapterFactory([this](const PrinterConfig& config, PrinterAdapterCallbacks cb) {
            auto fake = std::make_unique<FakePrinterAdapter>(std::move(cb));
            int failures = failingConnects.value(config.lanSerial, 0);
            if (at.value(config.lanSerial, config.ipAddress) != config.ipAddress)
                failures = 1000;
            for (int i = 0; i < failures; ++i)
                fake->connectFailures.push_back(
                    std::make_exception_ptr(RorediError(QStringLiteral("no route"))));
            driverCodes[config.lanSerial] << config.accessCredential;
            adapters[config.id] = fake.get();
            return fake;
        });
        runTask(manager->initialize());
    }

    bool lanConnected(const char* id) const {
        return manager->runtimeFor(QString::fromUtf8(id)).lanConnected;
    }
    std::optional<PrinterSearchStatus> status(const char* id) const {
        return manager->searchStatusFor(QString::fromUtf8(id));
    }
    QString storedIp(const char* id) {
        for (const PrinterConfig& p : runTask(store.loadPrinters()))
            if (p.id == QString::fromUtf8(id))
                return p.ipAddress;
        return QString();
    }
    static bool logged(const QString& line) {
        return AppLogger::instance().entries().join(QLatin1Char('\n')).contains(line);
    }

    ~DiscoveryManagerFixture() override {
        if (manager)
            runTask(manager->stopAll());
        manager.reset();
        processEvents();
    }
};
