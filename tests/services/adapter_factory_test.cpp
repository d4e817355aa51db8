/*
 * Tests that the adapter factory picks the Elegoo driver from the record's protocol. A missing
 * protocol and cc1 both give ElegooPrinterAdapter, and cc2 gives ElegooCc2PrinterAdapter. This is
 * checked both through the reported kind name and through the concrete type that createAdapter
 * returns. The moonraker protocol is checked by kind name only.
 */
#include <gtest/gtest.h>

#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_printer_adapter.h"
#include "services/adapter_factory.h"

TEST(AdapterFactoryTest, ElegooRecordsGetTheirProtocolsDriver) {
    PrinterConfig config;
    config.type = PrinterType::elegoo;
    config.lanSerial = QStringLiteral("SN1");
    config.ipAddress = QStringLiteral("127.0.0.1");
    struct Case {
        std::optional<ElegooProtocol> protocol;
        const char* kind;
    } cases[] = {{std::nullopt, "ElegooPrinterAdapter"},
                 {ElegooProtocol::cc1, "ElegooPrinterAdapter"},
                 {ElegooProtocol::cc2, "ElegooCc2PrinterAdapter"}};
    for (const Case& c : cases) {
        config.elegooProtocol = c.protocol;
        EXPECT_EQ(adapterKindFor(config), QString::fromLatin1(c.kind));
        // Exactly one of the two dynamic_casts must succeed for each protocol, which proves the
        // adapter's concrete type matches its reported kind.
        const std::unique_ptr<PrinterAdapter> adapter = createAdapter(config, {});
        const bool cc2 = dynamic_cast<ElegooCc2PrinterAdapter*>(adapter.get()) != nullptr;
        const bool sdcp = dynamic_cast<ElegooPrinterAdapter*>(adapter.get()) != nullptr;
        EXPECT_EQ(cc2, c.protocol == ElegooProtocol::cc2);
        EXPECT_EQ(sdcp, c.protocol != ElegooProtocol::cc2);
        // Before any report: idle and offline.
        EXPECT_EQ(adapter->runtimeState().state, RorediConnectionState::offline);
        EXPECT_EQ(adapter->runtimeState().ostrelStatusCode, 0);
    }
    // moonraker is only checked by kind name; no adapter is built for it here.
    config.elegooProtocol = ElegooProtocol::moonraker;
    EXPECT_EQ(adapterKindFor(config), QStringLiteral("MoonrakerPrinterAdapter"));
}
