// The inspector's value texts against the worked examples.

#include <gtest/gtest.h>

#include <ostream>

#include "editor/ValueText.h"

namespace cvl {
namespace {

// Runs the inspector's number formatters over a table in which each row pairs a function and a
// value with the exact text expected. One parameterised test covers them all, so a new example
// needs only a new row with a unique name.
struct TextCase {
    const char* name;
    QString (*format)(double);
    double value;
    const char* text;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ValueTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueTextTest, ReadsAsShown) { EXPECT_EQ(GetParam().format(GetParam().value).toStdString(), GetParam().text); }

// Ties show the rounding: 0.025 is 2.5 percent and reads 2%, 75.25 s reads 1:15.2, and 3.45 s
// reads 0:03.4, where rounding halves up would give 3%, 1:15.3 and 0:03.5. Factors keep one
// decimal, but speeds drop needless zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueTextTest,
    ::testing::Values(TextCase{"factor_2", factorText, 2, "2.0\u00d7"},
                      TextCase{"factor_1_5", factorText, 1.5, "1.5\u00d7"},
                      TextCase{"percent_7", percentText, 0.07, "7%"}, TextCase{"percent_60", percentText, 0.6, "60%"},
                      TextCase{"percent_35", percentText, 0.35, "35%"}, TextCase{"percent_100", percentText, 1, "100%"},
                      TextCase{"percent_half_to_even", percentText, 0.025, "2%"},
                      TextCase{"percent_24", percentText, 0.24, "24%"}, TextCase{"speed_2", speedText, 2, "2\u00d7"},
                      TextCase{"speed_quarter", speedText, 0.25, "0.25\u00d7"},
                      TextCase{"time_75_25", timeText, 75.25, "1:15.2"}, TextCase{"time_130", timeText, 130, "2:10.0"},
                      TextCase{"time_3_45", timeText, 3.45, "0:03.4"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvl
