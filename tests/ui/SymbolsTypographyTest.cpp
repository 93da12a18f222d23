// The icon table and the text ladder that every window shares.

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>

#include "support/QtWidgetsApp.h"
#include "ui/Symbols.h"
#include "ui/Typography.h"

namespace cvl {

// Lets googletest print a failing parameter readably. It stays outside the unnamed namespace so
// that argument-dependent lookup finds it beside SymbolName.
void PrintTo(const SymbolName& s, std::ostream* os) { *os << s.symbol << " -> " << s.themeName; }

namespace {

class SymbolsTest : public ::testing::TestWithParam<SymbolName> {
protected:
    // Pixmaps need a running GUI application, so it is made once before the suite's first test.
    static void SetUpTestSuite() { test::widgetsApp(); }
};

// Every symbol the views name is found in the installed theme (with Adwaita as the fallback), so
// no button is left without its picture.
TEST_P(SymbolsTest, ResolvesToAThemeIcon) {
    const QIcon icon = symbolIcon(GetParam().symbol);
    ASSERT_FALSE(icon.isNull()) << GetParam().themeName;
    EXPECT_FALSE(icon.pixmap(24, 24).isNull());
}

// A tinted icon keeps the shape and takes the colour: its opaque pixels are the asked colour.
TEST_P(SymbolsTest, TintKeepsShapeInTheColour) {
    const QColor colour = QColor::fromRgbF(0.45f, 0.27f, 0.96f);
    const QImage image = tintedSymbol(GetParam().symbol, colour).pixmap(24, 24).toImage();
    ASSERT_FALSE(image.isNull());
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Skips the antialiased edges, where partial alpha makes the stored colour imprecise.
            // For the rest, red 0.45 is 115 of 255, so 113 to 117 passes.
            if (c.alpha() < 250) continue;
            ++opaque;
            EXPECT_NEAR(c.red(), colour.red(), 2);
            EXPECT_NEAR(c.blue(), colour.blue(), 2);
        }
    }
    // Without this, an entirely transparent image would pass, since the loop would have compared
    // nothing.
    EXPECT_GT(opaque, 4);
}

// The table is read while tests are being registered, before SetUpTestSuite() runs, so
// symbolTable() must not depend on the application made there.
INSTANTIATE_TEST_SUITE_P(Table, SymbolsTest, ::testing::ValuesIn(symbolTable().begin(), symbolTable().end()),
                         [](const ::testing::TestParamInfo<SymbolName>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so "a.b"
                             // becomes "a_b". Symbols differing only in punctuation would collide,
                             // and googletest rejects duplicate names.
                             for (char c : info.param.symbol)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(SymbolTable, NamesEachSymbolOnce) {
    std::set<std::string_view> seen;
    for (const SymbolName& entry : symbolTable()) EXPECT_TRUE(seen.insert(entry.symbol).second) << entry.symbol;
    // An unknown name has to give a null icon, not a placeholder, or the isNull() check in
    // ResolvesToAThemeIcon would prove nothing.
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

TEST(Typography, LadderRunsFromTitleDownToCaption) {
    test::widgetsApp();
    // QFontInfo reports the font actually matched, so the sizes compared are those in use and not
    // merely requested.
    const auto size = [](TextStyle s) { return QFontInfo(textFont(s)).pointSizeF(); };
    EXPECT_GT(size(TextStyle::title2), size(TextStyle::body));
    EXPECT_DOUBLE_EQ(size(TextStyle::headline), size(TextStyle::body));
    EXPECT_GT(textFont(TextStyle::headline).weight(), textFont(TextStyle::body).weight());
    EXPECT_LT(size(TextStyle::callout), size(TextStyle::body));
    EXPECT_LE(size(TextStyle::footnote), size(TextStyle::callout));
    EXPECT_LE(size(TextStyle::caption2), size(TextStyle::caption));
    // Keeps the smallest step legible: with a 10 point body, caption2 may not go below 7.
    EXPECT_GE(size(TextStyle::caption2), 0.7 * size(TextStyle::body));
}

TEST(Typography, DigitsFontDrawsEveryDigitAtOneWidth) {
    test::widgetsApp();
    for (TextStyle s : {TextStyle::callout, TextStyle::caption2, TextStyle::title2}) {
        const QFontMetricsF m(digitsFont(s));
        // Zero is the reference width; a proportional font, with its narrower 1, would fail here.
        const qreal zero = m.horizontalAdvance(QLatin1Char('0'));
        for (char c = '1'; c <= '9'; ++c) EXPECT_NEAR(m.horizontalAdvance(QLatin1Char(c)), zero, 0.01) << c;
    }
}

}  // namespace
}  // namespace cvl
