/*
 * Table tests for per-vendor functions. These map a printer's model text, firmware triple,
 * hostname or protocol to one name from a fixed set, and check whether a text is in that set. Each
 * vendor has a default name for missing, blank or unmatched text. Matching ignores case and
 * surrounding spaces. Where fragments overlap, the rules are tried in a fixed order and the first
 * match wins.
 */
#include <gtest/gtest.h>

#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"
#include "core/prusa_ostrel_make.h"
#include "core/qidi_ostrel_make.h"
#include "core/snapmaker_ostrel_make.h"

namespace {

// A nullopt model stands for a printer that reported no model text.
struct MakeCase {
    std::optional<QString> model;
    QString expected;
};

// Wraps a literal as an optional so the tables can mix texts with nullopt.
std::optional<QString> text(const char* s) {
    return QString::fromUtf8(s);
}

TEST(BambuOstrelMakeTest, ModelTextsMapToMakeNames) {
    // Missing, blank and unmatched text ("Ender 3") all fall back to "Bambu A1 Mini". Codes match
    // whatever their case ("bl-p002" gives X1). The fragment "X1E" gives "Bambu X1 Enterprise".
    // "a1 mini" gives Mini while "Bambu A1 combo" gives A1, so mini is tested before plain A1.
    const MakeCase cases[] = {
        {std::nullopt, "Bambu A1 Mini"},
        {text(""), "Bambu A1 Mini"},
        {text("   "), "Bambu A1 Mini"},
        {text("Bambu P1S"), "Bambu P1S"},
        {text("  Bambu H2D Pro "), "Bambu H2D Pro"},
        // model codes, exact and upper-cased
        {text("BL-P001"), "Bambu X1C"},
        {text("bl-p002"), "Bambu X1"},
        {text("C13"), "Bambu X1E"},
        {text("N2S"), "Bambu A1"},
        {text("n1"), "Bambu A1 Mini"},
        {text("O1E"), "Bambu H2D Pro"},
        {text("N7"), "Bambu P2S"},
        // fragments, first rule wins
        {text("X1E"), "Bambu X1 Enterprise"},
        {text("a1 mini"), "Bambu A1 Mini"},
        {text("A1MINI-xyz"), "Bambu A1 Mini"},
        {text("Bambu A1 combo"), "Bambu A1"},
        {text("p1"), "Bambu P1P"},
        {text("P2 something"), "Bambu P2S"},
        {text("X2 new"), "Bambu X2D"},
        {text("x1 carbon"), "Bambu X1C"},
        {text("H2D pro"), "Bambu H2D Pro"},
        {text("h2d"), "Bambu H2D"},
        {text("Ender 3"), "Bambu A1 Mini"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BambuOstrelMake::toOstrelName(c.model), c.expected)
            << c.model.value_or("<none>").toStdString();
}

// The set has 13 names. Membership trims spaces but keeps case, so " Bambu X1 Enterprise " passes
// and "bambu x1c" does not.
TEST(BambuOstrelMakeTest, RecognisesOnlyTheThirteenNames) {
    EXPECT_EQ(BambuOstrelMake::names().size(), 13);
    EXPECT_TRUE(BambuOstrelMake::isOstrelMakeName(" Bambu X1 Enterprise "));
    EXPECT_FALSE(BambuOstrelMake::isOstrelMakeName("Bambu X1E"));
    EXPECT_FALSE(BambuOstrelMake::isOstrelMakeName("bambu x1c"));
    EXPECT_FALSE(BambuOstrelMake::isOstrelMakeName(""));
}

TEST(PrusaOstrelMakeTest, ModelTextsMapToMakeNames) {
    // The default is "Prusa MK4". A firmware triple picks the model (1.4.0 MK4, 1.3.5 Mk3, 5.1.0
    // XL, 7.1.0 CORE One), and an unknown triple such as 9.9.9 falls back to the default.
    // Fragments ignore case and separators, so "Core_One" is CORE One and "The mInI" is Mini. The
    // returned names keep their mixed casing (Mk3, MK4S).
    const MakeCase cases[] = {
        {std::nullopt, "Prusa MK4"},
        {text(""), "Prusa MK4"},
        {text("Prusa CORE One"), "Prusa CORE One"},
        {text("1.4.0"), "Prusa MK4"},
        {text("1.3.5"), "Prusa Mk3"},
        {text("5.1.0"), "Prusa XL"},
        {text("7.1.0"), "Prusa CORE One"},
        {text("9.9.9"), "Prusa MK4"},
        {text("Core_One"), "Prusa CORE One"},
        {text("MK4S"), "Prusa MK4S"},
        {text("Original Prusa MK3S+"), "Prusa Mk3S"},
        {text("prusa-mk2"), "Prusa Mk2"},
        {text("XL 5T"), "Prusa XL"},
        {text("The mInI"), "Prusa Mini"},
        {text("unknown printer"), "Prusa MK4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrusaOstrelMake::toOstrelName(c.model), c.expected)
            << c.model.value_or("<none>").toStdString();
}

// Unlike toOstrelName, suggestFromHostname returns nullopt when nothing matches or the text is
// empty.
TEST(PrusaOstrelMakeTest, HostnameSuggestionsTestXlLast) {
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname(""), std::nullopt);
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname("prusa-core_one"), "Prusa CORE One");
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname("PRUSA-MK4S-garage"), "Prusa MK4S");
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname("prusa-mini"), "Prusa Mini");
    // "xl" comes last here, so an mk4 host containing "xl" is still an MK4
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname("xl-mk4"), "Prusa MK4");
    // The same text through toOstrelName gives XL, so the two functions test the fragments in
    // different orders.
    EXPECT_EQ(PrusaOstrelMake::toOstrelName(QStringLiteral("xl-mk4")), "Prusa XL");
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname("prusaxl"), "Prusa XL");
    EXPECT_EQ(PrusaOstrelMake::suggestFromHostname("octopi"), std::nullopt);
}

// A triple is exactly three non-empty digit groups after trimming. ostrelNameForFirmwareTriple
// maps 3.1.0 to XL, and returns nullopt for an unlisted triple such as 1.4.1.
TEST(PrusaOstrelMakeTest, FirmwareTriples) {
    EXPECT_TRUE(PrusaOstrelMake::looksLikeFirmwareTriple("1.4.0"));
    EXPECT_TRUE(PrusaOstrelMake::looksLikeFirmwareTriple(" 10.20.30 "));
    EXPECT_FALSE(PrusaOstrelMake::looksLikeFirmwareTriple("1.4"));
    EXPECT_FALSE(PrusaOstrelMake::looksLikeFirmwareTriple("1.4.0.1"));
    EXPECT_FALSE(PrusaOstrelMake::looksLikeFirmwareTriple("1.a.0"));
    EXPECT_FALSE(PrusaOstrelMake::looksLikeFirmwareTriple("1..0"));
    EXPECT_EQ(PrusaOstrelMake::ostrelNameForFirmwareTriple("3.1.0"), "Prusa XL");
    EXPECT_EQ(PrusaOstrelMake::ostrelNameForFirmwareTriple("1.4.1"), std::nullopt);
}

TEST(PrusaOstrelMakeTest, ResolveLanModel) {
    struct Case {
        const char* info;
        const char* version;
        std::optional<QString> expected;
    };
    // resolveLanModel returns a firmware triple. A trimmed printer_type from the info document
    // wins, so " 1.4.0 " beats the version's "2.1.0". A blank one falls back to the version's
    // trimmed "printer". Otherwise the model text decides (MK4 1.4.0, mk3s 1.3.5, Mini+ 2.1.0, XL
    // 3.1.0). Unmatched text and null documents give nullopt.
    const Case cases[] = {
        {R"({"printer_type":" 1.4.0 "})", R"({"printer":"2.1.0"})", QStringLiteral("1.4.0")},
        {R"({"printer_type":"  "})", R"({"printer":" 2.1.0 "})", QStringLiteral("2.1.0")},
        {R"({})", R"({"printer":"MK4","original":"PrusaLink MK4S"})", QStringLiteral("1.4.0")},
        {R"({})", R"({"original":"prusa mk3s"})", QStringLiteral("1.3.5")},
        {R"({})", R"({"original":"Mini+"})", QStringLiteral("2.1.0")},
        {R"({})", R"({"original":"XL"})", QStringLiteral("3.1.0")},
        {R"({})", R"({"original":"Something"})", std::nullopt},
        {R"(null)", R"(null)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrusaOstrelMake::resolveLanModel(Json::parse(c.info), Json::parse(c.version)), c.expected)
            << c.info << " " << c.version;
}

TEST(QidiSnapmakerOstrelMakeTest, ModelTextsMapToMakeNames) {
    // The default is "Qidi Q1 Pro". Hyphen, underscore, space or no separator are treated alike
    // ("x-plus 3", "X_PLUS_3", "xplus3"). "Q2C" stays distinct from "q2".
    const MakeCase qidi[] = {
        {std::nullopt, "Qidi Q1 Pro"},
        {text("Qidi Max 4"), "Qidi Max 4"},
        {text("x-plus 3"), "Qidi X-Plus 3"},
        {text("X_PLUS_3"), "Qidi X-Plus 3"},
        {text("xplus3"), "Qidi X-Plus 3"},
        {text("QIDI X-Max 3"), "Qidi X-Max 3"},
        {text("x smart 3"), "Qidi X-Smart 3"},
        {text("plus4"), "Qidi Plus 4"},
        {text("Q2C"), "Qidi Q2C"},
        {text("q2"), "Qidi Q2"},
        {text("Something else"), "Qidi Q1 Pro"},
    };
    for (const auto& c : qidi)
        EXPECT_EQ(QidiOstrelMake::toOstrelName(c.model), c.expected)
            << c.model.value_or("<none>").toStdString();
    EXPECT_TRUE(QidiOstrelMake::isOstrelMakeName(" Qidi Q2C "));
    EXPECT_FALSE(QidiOstrelMake::isOstrelMakeName("Qidi Q3"));

    // Every Snapmaker input shown, including "J1", gives "Snapmaker U1", but only that exact name
    // is in the set.
    EXPECT_EQ(SnapmakerOstrelMake::toOstrelName(std::nullopt), "Snapmaker U1");
    EXPECT_EQ(SnapmakerOstrelMake::toOstrelName(QStringLiteral(" Snapmaker U1 ")), "Snapmaker U1");
    EXPECT_EQ(SnapmakerOstrelMake::toOstrelName(QStringLiteral("J1")), "Snapmaker U1");
    EXPECT_TRUE(SnapmakerOstrelMake::isOstrelMakeName("Snapmaker U1"));
    EXPECT_FALSE(SnapmakerOstrelMake::isOstrelMakeName("Snapmaker J1"));
}

TEST(ElegooOstrelMakeTest, ModelTextsAndProtocolsMapToMakeNames) {
    struct Case {
        std::optional<QString> model;
        std::optional<ElegooProtocol> protocol;
        QString expected;
        bool camera;
    };
    // When the text is not recognised, the protocol picks the default: none gives Centauri Carbon,
    // cc2 gives Centauri Carbon 2, moonraker gives Neptune 4. Recognised text overrides the
    // protocol ("cc1" with cc2 is still Centauri Carbon). In these rows hasCamera is true exactly
    // for the Centauri Carbon names.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Elegoo Centauri Carbon", true},
        {text(" "), ElegooProtocol::cc2, "Elegoo Centauri Carbon 2", true},
        {std::nullopt, ElegooProtocol::moonraker, "Elegoo Neptune 4", false},
        {text("Elegoo Neptune 4 Max"), ElegooProtocol::cc2, "Elegoo Neptune 4 Max", false},
        {text("neptune-4 plus"), std::nullopt, "Elegoo Neptune 4 Plus", false},
        {text("NEPTUNE 4 PRO"), std::nullopt, "Elegoo Neptune 4 Pro", false},
        {text("Neptune__4"), ElegooProtocol::cc1, "Elegoo Neptune 4", false},
        {text("CC2"), std::nullopt, "Elegoo Centauri Carbon 2", true},
        {text("Centauri Carbon 2"), std::nullopt, "Elegoo Centauri Carbon 2", true},
        {text("centauri-carbon"), ElegooProtocol::moonraker, "Elegoo Centauri Carbon", true},
        {text("cc1"), ElegooProtocol::cc2, "Elegoo Centauri Carbon", true},
        {text("Jupiter"), std::nullopt, "Elegoo Centauri Carbon", true},
        {text("Jupiter"), ElegooProtocol::moonraker, "Elegoo Neptune 4", false},
        {text("Jupiter"), ElegooProtocol::cc2, "Elegoo Centauri Carbon 2", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ElegooOstrelMake::toOstrelName(c.model, c.protocol), c.expected)
            << c.model.value_or("<none>").toStdString();
        EXPECT_EQ(ElegooOstrelMake::hasCamera(c.model, c.protocol), c.camera)
            << c.model.value_or("<none>").toStdString();
    }
    EXPECT_TRUE(ElegooOstrelMake::isOstrelMakeName(" Elegoo Neptune 4 Pro "));
    EXPECT_FALSE(ElegooOstrelMake::isOstrelMakeName("   "));
    EXPECT_FALSE(ElegooOstrelMake::isOstrelMakeName("Elegoo Saturn"));
}

} // namespace
