// Formatted output against strings frozen from gfortran, and free-form output.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "fortran_format.h"

namespace {

struct FmtCase {
    const char* fmt;
    std::vector<FArg> args;
    const char* expected;
};

void PrintTo(const FmtCase& c, std::ostream* os) { *os << c.fmt << " -> [" << c.expected << "]"; }

class FortranFormat : public ::testing::TestWithParam<FmtCase> {};

TEST_P(FortranFormat, MatchesGfortran) {
    const FmtCase& c = GetParam();
    EXPECT_EQ(fformat(c.fmt, c.args), c.expected) << c.fmt;
}

// Expected strings as printed by gfortran 12 for the same format and values.
INSTANTIATE_TEST_SUITE_P(
    Gfortran, FortranFormat,
    ::testing::Values(
        FmtCase{"(F5.2)", {0.125}, " 0.12"},                 // ties go to even
        FmtCase{"(F4.2)", {0.375}, "0.38"},
        FmtCase{"(F3.0)", {2.5}, " 2."},
        FmtCase{"(F4.1)", {-0.04}, "-0.0"},                  // sign kept on a zero result
        FmtCase{"(F5.3)", {0.5}, "0.500"},
        FmtCase{"(F4.3)", {0.5}, ".500"},                    // leading zero only when it fits
        FmtCase{"(F6.3)", {-0.0001}, "-0.000"},
        FmtCase{"(F8.5)", {-0.0}, "-0.00000"},
        FmtCase{"(F10.6)", {0.0}, "  0.000000"},
        FmtCase{"(F10.4)", {1e10}, "**********"},
        FmtCase{"(F3.1)", {-1.0}, "***"},
        FmtCase{"(F4.1)", {-1.0}, "-1.0"},
        FmtCase{"(F4.0)", {0.4}, "  0."},
        FmtCase{"(F2.0)", {0.4}, "0."},
        FmtCase{"(F6.2)", {99.994}, " 99.99"},
        FmtCase{"(F8.4)", {300.0}, "300.0000"},
        FmtCase{"(F4.1)", {0.05}, " 0.1"},
        FmtCase{"(F6.1,F6.1)", {0.15, 0.25}, "   0.1   0.2"},
        FmtCase{"(E10.3)", {1.0}, " 0.100E+01"},
        FmtCase{"(E9.3)", {1.0}, "0.100E+01"},
        FmtCase{"(E8.3)", {1.0}, ".100E+01"},
        FmtCase{"(E11.3)", {-1.2345}, " -0.123E+01"},
        FmtCase{"(E15.7E2)", {0.0}, "  0.0000000E+00"},
        FmtCase{"(E10.3E2)", {1e-120}, "**********"},
        FmtCase{"(E12.3)", {1e100}, "   0.100+101"},
        FmtCase{"(E12.3)", {1e-100}, "   0.100E-99"},
        FmtCase{"(E12.3E1)", {1e10}, "************"},
        FmtCase{"(E15.7E2)", {9.99999999}, "  0.1000000E+02"},
        FmtCase{"(E15.7E2)", {0.125}, "  0.1250000E+00"},
        FmtCase{"(E9.2)", {1.25}, " 0.12E+01"},
        FmtCase{"(E11.3)", {0.00015}, "  0.150E-03"},
        FmtCase{"(I3)", {-100}, "***"},
        FmtCase{"(I2)", {123}, "**"},
        FmtCase{"(I6)", {101}, "   101"},
        FmtCase{"(L1,L3)", {true, false}, "T  F"},
        FmtCase{"(F8.3)", {std::numeric_limits<double>::quiet_NaN()}, "     NaN"},
        FmtCase{"(1X,A,I5,A)", {"* Maximum sections in all populations: ", 300, "         *"},
                " * Maximum sections in all populations:   300         *"},
        FmtCase{"(1X,A,I2,' min ',BZ,I2,' s')", {"Total time: ", 12, 34}, " Total time: 12 min 34 s"},
        FmtCase{"(1X,A,I3,' h ',BZ,I2,' min ',BZ,I2,' s')", {"Total time:", 1, 2, 5},
                " Total time:  1 h  2 min  5 s"},
        FmtCase{"(A4,I5,A)", {"Run ", 101, " failed: CFD model failed"}, "Run   101 failed: CFD model failed"},
        // blanks inside a format are ignored; repeat counts apply to groups
        FmtCase{"(I6,  2 F5.1, 2(I2,'|'))", {1, 1.0, 2.0, 3, 4}, "     1  1.0  2.0 3| 4|"},
        // output stops at the first data descriptor without an item
        FmtCase{"(A,3E10.3E2,A,3E10.3E2)", {"  dN:", 1.0, 2.0, 3.0, "...", 6.0, 7.0},
                "  dN: 0.100E+01 0.200E+01 0.300E+01... 0.600E+01 0.700E+01"},
        // more items than descriptors: a new record from the last group
        FmtCase{"(I2,(I3))", {1, 2, 3}, " 1  2\n  3"}));

TEST(FortranFormat, RepeatCountsBeyondFourDigitsWriteEveryValue) {
    std::vector<FArg> v;
    for (int k = 0; k < 12000; ++k) v.emplace_back(1.0);
    std::string s = fformat("(12000F4.1)", v);
    EXPECT_EQ(s.size(), 48000u);
    EXPECT_EQ(s.find('\n'), std::string::npos);
}

// A real under an integer descriptor is truncated; one without an integer
// form (NaN, infinite, beyond 64 bits) fills the field with asterisks.
TEST(FortranFormat, RealUnderIntegerDescriptor) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* expected;
    } cases[] = {{-3.7, "   -3"}, {42.9, "   42"}, {std::nan(""), "*****"}, {inf, "*****"}, {-inf, "*****"},
                 {1e300, "*****"}, {-9.3e18, "*****"}};
    for (const Case& c : cases) EXPECT_EQ(fformat("(I5)", {c.x}), c.expected) << c.x;
}

// An unknown descriptor is an error the caller can catch, never a crash.
TEST(FortranFormat, UnknownDescriptorsThrow) {
    for (const char* fmt : {"(Q3)", "(I5,Z2)", "(3(F5.1,W))"})
        EXPECT_THROW(fformat(fmt, {1, 2.0, 3.0}), std::invalid_argument) << fmt;
}

// Inputs found by fuzzing the format interpreter: an exponent width that
// overflowed the range check, and nested repeats asking for some 10^13
// blanks. The first writes a field, the second is refused.
TEST(FortranFormat, FuzzFindings) {
    EXPECT_EQ(fformat("(E12.3E80)", {1.5}), "************");
    EXPECT_EQ(fformat("(E90.3E80)", {1.5}), "   0.150E+" + std::string(79, '0') + "1");
    EXPECT_NO_THROW(fformat("ee80", {1, -2.5, "text"}));
    EXPECT_THROW(fformat("217(X21217(X217(XXXXXXXXXXXXXXXX", {1}), std::invalid_argument);
    EXPECT_THROW(fformat("(99999(99999(99999(BZ))),I3)", {1}), std::invalid_argument);
    EXPECT_THROW(fformat("(I999999)", {1}), std::invalid_argument);
}

TEST(FreeFormWrite, LeadingBlankAndSeparatedItems) {
    EXPECT_EQ(listw({}), " ");
    EXPECT_EQ(listw({"Options loaded (", 3, ")"}), " Options loaded ( 3 )");
    EXPECT_EQ(listw({"x", true, false}), " x T F");
    EXPECT_EQ(listw({0.75f}), " 0.75");
    EXPECT_EQ(listw({1.0}), " 1.0");
}

}  // namespace
