#include <gtest/gtest.h>

#include "core/printer_config.h"

namespace {

PrinterConfig printer(PrinterType type, std::optional<QString> model = std::nullopt) {
    PrinterConfig c;
    c.id = QStringLiteral("id-1");
    c.type = type;
    c.lanSerial = QStringLiteral("LAN123");
    c.model = std::move(model);
    return c;
}

TEST(PrinterDisplayTest, DisplayModelAndMakeByFamily) {
    struct Case {
        PrinterType type;
        std::optional<QString> model;
        std::optional<ElegooProtocol> protocol;
        QString display;
        QString make;
    };
    const Case cases[] = {
        {PrinterType::bambu, std::nullopt, std::nullopt, "Bambu", "Bambu A1 Mini"},
        {PrinterType::bambu, QStringLiteral(""), std::nullopt, "Bambu", "Bambu A1 Mini"},
        {PrinterType::bambu, QStringLiteral("C12"), std::nullopt, "Bambu P1S", "Bambu P1S"},
        {PrinterType::prusa, QStringLiteral("1.4.0"), std::nullopt, "Prusa MK4", "Prusa MK4"},
        {PrinterType::prusa, std::nullopt, std::nullopt, "Prusa", "Prusa MK4"},
        {PrinterType::qidi, std::nullopt, std::nullopt, "QIDI", "Qidi Q1 Pro"},
        {PrinterType::qidi, QStringLiteral("X-Max 3"), std::nullopt, "Qidi X-Max 3", "Qidi X-Max 3"},
        {PrinterType::snapmaker, QStringLiteral("U1"), std::nullopt, "Snapmaker U1", "Snapmaker U1"},
        {PrinterType::elegoo, std::nullopt, ElegooProtocol::cc2, "Elegoo", "Elegoo Centauri Carbon 2"},
        {PrinterType::elegoo, QStringLiteral("N4"), ElegooProtocol::moonraker, "Elegoo Neptune 4",
         "Elegoo Neptune 4"},
    };
    for (const auto& c : cases) {
        PrinterConfig p = printer(c.type, c.model);
        p.elegooProtocol = c.protocol;
        EXPECT_EQ(p.displayModel(), c.display) << c.model.value_or("<none>").toStdString();
        EXPECT_EQ(p.ostrelPrinterMake(), c.make) << c.model.value_or("<none>").toStdString();
    }
}

TEST(PrinterDisplayTest, LabelPrefersCloudSerial) {
    PrinterConfig p = printer(PrinterType::bambu);
    EXPECT_EQ(p.label(), "Bambu (LAN123)");
    p.cloudSerial = QString();
    EXPECT_EQ(p.label(), "Bambu (LAN123)");
    p.cloudSerial = QStringLiteral("BMBU42");
    p.model = QStringLiteral("N2S");
    EXPECT_EQ(p.label(), "Bambu A1 (BMBU42)");
}

TEST(PrinterDisplayTest, ModelSubtitleOnlyWhenTheNameAddsSomething) {
    struct Case {
        std::optional<QString> name;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral(" Workshop P1S "), QStringLiteral("Workshop P1S")},
        {QStringLiteral("bambu p1s"), std::nullopt}, // the display model
        {QStringLiteral("lan123"), std::nullopt},    // the LAN serial, other letter case
        {QStringLiteral(" bmbu42 "), std::nullopt},  // the cloud serial
    };
    for (const auto& c : cases) {
        PrinterConfig p = printer(PrinterType::bambu, QStringLiteral("P1S"));
        p.cloudSerial = QStringLiteral("BMBU42");
        p.name = c.name;
        EXPECT_EQ(p.modelSubtitle(), c.expected) << c.name.value_or("<none>").toStdString();
    }
}

} // namespace
