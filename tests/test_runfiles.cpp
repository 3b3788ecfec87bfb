// Run-file readers of both modes, dry-diameter files, input checks and echo.
#include "helpers.h"

#include "console.h"
#include "inprun_alpha.h"
#include "main_driver.h"
#include "textfile.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Drives the run-file readers through a real file: open() writes the text to runs.ion and attaches
// it to the unit, and each call of next() asks one reader for one run. The read position stays
// with the unit between calls, so successive calls walk down the file. The results land in the
// shared records fldprops, aerparsd, aerparsaq and modelio, which the tests then inspect.
class RunFile : public ModelTest {
protected:
    int unit = RUN_UNIT;
    void open(const std::string& text) {
        write_file("runs.ion", text);
        // A fatal assertion in a helper leaves the helper, not the test, so the test body still
        // goes on after a failed open.
        ASSERT_TRUE(unit_in(unit).open("runs.ion"));
    }
    void TearDown() override {
        close_unit(unit);
        ModelTest::TearDown();
    }
    // Next run; returns eof. Console output goes to `out`.
    int next(int& id, bool alpha = false, std::string* out = nullptr, bool* stopped = nullptr) {
        // Starts at 0, so a reader that stops before setting it looks like a run that was read.
        // Tests of stops therefore look at `stopped` and the console text, not at the returned
        // value.
        int eof = 0;
        std::string o = capture_console(
            [&] {
                if (alpha) inprunalpha(eof, unit, id);
                else inprungrowth(eof, unit, id);
            },
            stopped);
        if (out) *out = o;
        return eof;
    }
};

// The field order is id, flow (L/min), pressure (hPa), supersaturation, SAR, inlet and minimum
// temperature, then four counts: kappas, alphas, numbers, diameters. Here 1 1 3 3 announces one
// kappa, one alpha, three numbers (per cm3) and three diameters (nm). The single kappa and alpha
// are spread over the three sections.
TEST_F(RunFile, InlineRecordInSIUnits) {
    open("header\n7 0.5 1000 0.35 10 298.15 293.15 1 1 3 3 0.6 1.0 100 200 300 40 60 90\n");
    int id = 0;
    ASSERT_EQ(next(id), 0);
    EXPECT_EQ(id, 7);
    EXPECT_DOUBLE_EQ(fldprops.qobs, 0.5 / 60000);
    EXPECT_EQ(fldprops.pobs, 100000);
    EXPECT_EQ(fldprops.ssobs, 0.35);
    EXPECT_EQ(fldprops.sarobs, 10);
    EXPECT_EQ(fldprops.tinobs, 298.15);
    EXPECT_EQ(fldprops.tminobs, 293.15);
    EXPECT_EQ(aerparsd.nsec, 3);
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(aerparsd.kappavec(k), 0.6);
        EXPECT_EQ(aerparsd.alphavec(k), 1.0);
    }
    EXPECT_EQ(aerparsd.ndry(2), 2e8);
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(3), 90e-9);
    // The total is summed by the reader: 100 + 200 + 300 = 600 per cm3, or 6e8 per m3.
    EXPECT_EQ(aerparsd.ntdry, 6e8);
    EXPECT_EQ(modelio.kappak, 0.6);
    EXPECT_EQ(modelio.alphak, 1.0);
    EXPECT_EQ(next(id), 1);
}

TEST_F(RunFile, UnitConversionsOfOneSection) {
    open("h\n1 1 1000 0.2 10 298 298 1 1 1 1 0.5 1 100 50\n");
    int id = 0;
    ASSERT_EQ(next(id), 0);
    EXPECT_EQ(fldprops.qobs, 1.6666666666666667e-05);
    EXPECT_EQ(fldprops.pobs, 100000.0);
    EXPECT_EQ(aerparsd.ndry(1), 1e8);
    // A tolerance far below the value itself, as scaling 50 nm to metres may round in the last
    // bits.
    EXPECT_NEAR(aerparsd.dpdry(1), 5e-8, 1e-22);
}

TEST_F(RunFile, NonRecordsAreSkippedSilently) {
    // Run 8 announces 1 + 1 + 2 + 2 = 6 values and gives three. It must not borrow the rest from
    // the next line, or run 9 would be lost. Run 9 also shows that commas separate values as
    // blanks do.
    open("7 0.5 1000 0.35 10 298.15 293.15 1 1 1 1 0.6 1 100 40\n"  // header: never a record
         "# comment\n\nRunID Q P SS\n"
         "12.0 0.5 1000 0.35 10 298.15 293.15 1 1 1 1 0.6 1 100 40\n"  // integer written as real
         "8 0.5 1000 0.35 10 298.15 293.15 1 1 2 2 0.6 1 100\n"        // too few values
         "9,0.5,1000,0.35,10,298.15,293.15,1,1,1,1,0.6,1,100,40\n");
    int id = 0;
    std::string out;
    ASSERT_EQ(next(id, false, &out), 0);
    EXPECT_EQ(id, 9);
    EXPECT_EQ(out, "");
    EXPECT_EQ(next(id), 1);
}

// The counts 3 1 5 5 split the values into kappas 0.1 0.2 0.3, alpha 0.9, numbers 1 to 5 and
// diameters 10 to 50. The two unused kappas still have to be stepped over, or 0.2 would be taken
// for the alpha and every later value would shift.
TEST_F(RunFile, ShortVectorsTakeTheirFirstValue) {
    open("h\n1 0.5 1000 0.3 10 298 298 3 1 5 5 0.1 0.2 0.3 0.9 1 2 3 4 5 10 20 30 40 50\n");
    int id = 0;
    ASSERT_EQ(next(id), 0);
    EXPECT_EQ(aerparsd.nsec, 5);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(aerparsd.kappavec(k), 0.1);  // 3 < nsec values: all take the first
        EXPECT_EQ(aerparsd.alphavec(k), 0.9);
    }
    EXPECT_EQ(aerparsd.ndry(4), 4e6);
}

// The code is found anywhere in the header line. 1 or no code at all is accepted; 0, 2 and a
// negative code stop the batch.
TEST_F(RunFile, HeaderFormatCode) {
    struct Case {
        const char* header;
        bool stops;
    } cases[] = {{"x **FMT=1 y", false}, {"**FMT=2", true}, {"**FMT=0", true}, {"**FMT=-3", true},
                 {"no code here", false}};
    for (const Case& c : cases) {
        // The header is taken once per file, so what the readers remember of the previous file has
        // to go before the next one is opened.
        reset_run_readers();
        open(std::string(c.header) + "\n1 0.5 1000 0.3 10 298 298 1 1 1 1 0.6 1 100 40\n");
        int id = 0;
        std::string out;
        bool stopped = false;
        next(id, false, &out, &stopped);
        EXPECT_EQ(stopped, c.stops) << c.header;
        if (c.stops) {
            EXPECT_NE(out.find("Unknown input file format!"), std::string::npos);
        }
        close_unit(unit);
    }
    // a file that ends after its header ends the batch quietly
    reset_run_readers();
    // The same code stopped the batch above, where a record followed. With nothing after the
    // header the end of the file is reported instead.
    open("**FMT=2\n");
    int id = 0;
    EXPECT_EQ(next(id), 1);
}

TEST_F(RunFile, LongRecordOf300Sections) {
    std::string rec = "h\n3 0.5 1000 0.3 10 298 298 300 1 300 300";
    for (int k = 1; k <= 300; ++k) {
        // Kappas cycle through 0.1 to 0.9 so that a shifted read shows: section 300 has 300 % 9 +
        // 1 = 4, hence 0.4.
        rec += " 0.";
        rec += std::to_string(k % 9 + 1);
    }
    rec += " 1.0";
    char buf[32];
    for (int k = 1; k <= 300; ++k) {
        std::snprintf(buf, sizeof buf, " %d.5", k);
        rec += buf;
    }
    for (int k = 1; k <= 300; ++k) {
        std::snprintf(buf, sizeof buf, " %d", 10 + k);
        rec += buf;
    }
    open(rec + "\n");
    int id = 0;
    ASSERT_EQ(next(id), 0);
    EXPECT_EQ(aerparsd.nsec, 300);
    EXPECT_EQ(aerparsd.kappavec(300), 0.4);
    EXPECT_EQ(aerparsd.alphavec(300), 1.0);
    EXPECT_EQ(aerparsd.ndry(300), 300.5e6);
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(300), 310e-9);
}

TEST_F(RunFile, TooManySectionsStop) {
    // 301 is one above the limit. The record is also far too short for that count, which alone
    // would have it skipped silently, so the stop shows that the count is checked before missing
    // values are.
    open("h\n1 0.5 1000 0.3 10 298 298 1 1 1 301 0.6 1 100 'x'\n");
    int id = 0;
    std::string out;
    bool stopped = false;
    next(id, false, &out, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_NE(out.find("*** MAX (# sections): 300"), std::string::npos);
}

// A diameter count of 0 makes the next field after the numbers a file name. Run 7 needs three
// diameters: 40 and 60 come from the first line, the blank line is passed over, 90 comes from the
// third and 120 is left unread.
TEST_F(RunFile, DryDiametersFromAFile) {
    write_file("dry7.txt", "40 60\n\n90 120\n");
    // never.txt is not created, so an attempt to open it for run 8 would not go unnoticed.
    open("h\n7 0.5 1000 0.35 10 298.15 293.15 1 1 3 0 0.6 1.0 100 200 300 'dry7.txt'\n"
         "8 0.5 1000 0.35 10 298.15 293.15 1 1 1 1 0.6 1.0 100 33 'never.txt'\n"
         "9 0.5 1000 0.35 10 298.15 293.15 1 1 1 0 0.6 1.0 100 ''\n");
    int id = 0;
    ASSERT_EQ(next(id), 0);
    EXPECT_EQ(aerparsd.nsec, 3);
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(1), 40e-9);
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(3), 90e-9);
    ASSERT_EQ(next(id), 0);  // inline diameters: the name is never read
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(1), 33e-9);
    ASSERT_EQ(next(id), 0);  // empty name keeps the previous diameters
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(1), 33e-9);
}

// short.txt holds two of the three diameters needed. The two readers word a missing file
// differently but share the message for a short one. Alpha records have three counts, as they
// carry no alpha, and their observations follow the file name.
TEST_F(RunFile, MissingOrShortDryDiameterFilesStop) {
    write_file("short.txt", "40 60\n");
    struct Case {
        bool alpha;
        const char* rec;
        const char* msg;
    } cases[] = {
        {false, "7 0.5 1000 0.35 10 298 293 1 1 3 0 0.6 1.0 100 100 100 none.txt", "Dry particle diameter file (none.txt) not found!"},
        {true, "7 0.5 1000 0.35 10 298 293 1 3 0 0.6 100 100 100 none.txt 250 2.1 0.3", "Droplet dry size file (none.txt) not found!"},
        {false, "7 0.5 1000 0.35 10 298 293 1 1 3 0 0.6 1.0 100 100 100 short.txt", "Error reading dry particle diameter file (short.txt)!"},
        {true, "7 0.5 1000 0.35 10 298 293 1 3 0 0.6 100 100 100 short.txt 250 2.1 0.3", "Error reading dry particle diameter file (short.txt)!"},
    };
    for (const Case& c : cases) {
        reset_run_readers();
        open(std::string("h\n") + c.rec + "\n");
        int id = 0;
        std::string out;
        bool stopped = false;
        next(id, c.alpha, &out, &stopped);
        EXPECT_TRUE(stopped) << c.rec;
        EXPECT_NE(out.find(c.msg), std::string::npos) << out;
        // TearDown closes the unit again after the last case, so close_unit has to accept a unit
        // that is already closed.
        close_unit(unit);
    }
}

TEST_F(RunFile, AlphaRecordWithObservations) {
    write_file("d.txt", "40 60 90");
    // After the diameters or the file name come the observed CCN number (per cm3), mean droplet
    // size and its deviation (both in micrometres). The slash in run 9 ends the list early: the
    // missing CCN number stands at -1 and is still scaled by 1e6, giving -1e6.
    open("h\n7 0.5 1000 0.35 10 298.15 293.15 1 3 3 0.6 100 200 300 40 60 90 250 2.1 0.3\n"
         "8 0.5 1000 0.35 10 298.15 293.15 1 3 0 0.6 100 200 300 d.txt 150 1.5 0.2\n"
         "9 0.5 1000 0.35 10 298.15 293.15 1 1 1 0.6 100 40 /\n");
    int id = 0;
    // A value found in none of the records, so that any write to it by the reader would show.
    modelio.alphak = 0.42;
    ASSERT_EQ(next(id, true), 0);
    EXPECT_EQ(aerparsd.nsec, 3);
    EXPECT_EQ(aerparsaq.ccno, 250e6);
    EXPECT_DOUBLE_EQ(aerparsaq.davgo, 2.1e-6);
    EXPECT_DOUBLE_EQ(aerparsaq.sigo, 0.3e-6);
    EXPECT_EQ(modelio.alphak, 0.42);  // the alpha reader leaves alpha alone
    ASSERT_EQ(next(id, true), 0);
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(3), 90e-9);
    EXPECT_EQ(aerparsaq.ccno, 150e6);
    ASSERT_EQ(next(id, true), 0);
    EXPECT_EQ(aerparsaq.ccno, -1e6);  // list ended before the CCN value
}

// A fully written 300-section record is some 6,500 characters; lines of any
// length are read, and a line holding binary bytes is skipped like any other
// line that is no record.
TEST_F(RunFile, LongRecordsAreReadAndBinaryLinesSkipped) {
    std::ostringstream big;
    big << "9 0.5 1000 0.3 10 298.15 298.15 300 300 300 300";
    for (int k = 1; k <= 300; ++k) big << " 0.61234567";
    for (int k = 1; k <= 300; ++k) big << " 1.00000000";
    for (int k = 1; k <= 300; ++k) big << " 12.3456789";
    // Diameters rise by half a nanometre per section: 20 + 300 * 0.5 = 170 nm for the last.
    for (int k = 1; k <= 300; ++k) big << " " << std::to_string(20.0 + k * 0.5);
    ASSERT_GT(big.str().size(), 6000u);
    // Up to the zero byte this is a complete record, so a reader that took the byte as the end of
    // the line would return run 3. The byte is appended as a character because a literal would be
    // cut short there.
    std::string binary = std::string("3 0.5 1000 0.3 10 298 298 1 1 1 1 0.6 1 100 40") + '\0' + "x";
    open("h\n" + std::string(9000, '1') + "  tail\n" + big.str() + "\n" + binary +
         "\n2 0.5 1000 0.3 10 298 298 1 1 1 1 0.6 1 100 40\n");
    int id = 0;
    std::string out;
    ASSERT_EQ(next(id, false, &out), 0) << out;
    EXPECT_EQ(id, 9);
    EXPECT_EQ(aerparsd.nsec, 300);
    EXPECT_DOUBLE_EQ(aerparsd.dpdry(300), 170e-9);
    ASSERT_EQ(next(id, false, &out), 0) << out;
    EXPECT_EQ(id, 2);
    EXPECT_EQ(out.find("IO error?"), std::string::npos);
    EXPECT_EQ(next(id), 1);
}

// Infinities, NaN and numbers beyond the double range are values that cannot
// be read, in a run record and in a dry-diameter file alike.
TEST_F(RunFile, NonFiniteValuesAreUnreadable) {
    // The last entry is an exponent without its letter, as Fortran allows, and overflows like
    // 1e400.
    const char* records[] = {"NaN", "Inf", "-infinity", "1e400", "1.0+999"};
    for (const char* bad : records) {
        open(std::string("h\n1 0.5 1000 0.3 10 298 298 1 1 1 1 0.6 1 ") + bad + " 40\n");
        int id = 0;
        EXPECT_EQ(next(id), 1) << bad;  // skipped as malformed: no run
        close_unit(unit);
        reset_run_readers();
    }
    // In a run record a bad value costs that one run; in a dry-diameter file it stops the batch.
    write_file("dry.txt", "nan\n");
    open("h\n1 0.5 1000 0.3 10 298 298 1 1 1 0 0.6 1 100 'dry.txt'\n");
    int id = 0;
    bool stopped = false;
    std::string out;
    next(id, false, &out, &stopped);
    EXPECT_TRUE(stopped);
    EXPECT_NE(out.find("Error reading dry particle diameter file (dry.txt)!"), std::string::npos) << out;
}

// ------------------------------------------------------------ input checks

class InputChecks : public ModelTest {
protected:
    // Sets up a state that passes every check, so that a test can spoil one field and know what
    // caused the failure. The number total matches the sections: 10 * 1e8 = 1e9. A maximum
    // temperature of -1000 means that none was given.
    void SetUp() override {
        ModelTest::SetUp();
        auto& fp = fldprops;
        fp.qobs = 0.5 / 60000;
        fp.pobs = 100000;
        fp.sarobs = 10;
        fp.tinobs = 298.15;
        fp.tminobs = 298.15;
        fp.ssobs = 0.3;
        fp.tmaxobs = -1000;
        aerparsd.nsec = 10;
        for (int k = 1; k <= 10; ++k) {
            aerparsd.kappavec(k) = 0.6;
            aerparsd.alphavec(k) = 1;
            aerparsd.dpdry(k) = 50e-9;
            aerparsd.ndry(k) = 1e8;
        }
        aerparsd.ntdry = 1e9;
        aerparsaq.ccno = 1e8;
        aerparsaq.davgo = 2e-6;
        aerparsaq.sigo = 0.3e-6;
    }
    int check(std::string* out = nullptr) {
        // Neither 0 (accepted) nor 1 (rejected), so a check that never sets its status is noticed.
        int istat = -1;
        CaptureStdout();
        testinputs(istat);
        std::string o = GetCapturedStdout();
        if (out) *out = o;
        return istat;
    }
};

TEST_F(InputChecks, RangeBoundariesOfTheConditions) {
    struct Case {
        // Points into the global record, so it stays valid when SetUp refills the fields for the
        // next case.
        double* field;
        double value;
        int istat;
    } cases[] = {
        {&fldprops.qobs, 1e-6, 1},     {&fldprops.qobs, 0.0001, 0},     {&fldprops.pobs, 1000, 1},
        {&fldprops.pobs, 200000, 0},   {&fldprops.sarobs, 2, 1},        {&fldprops.sarobs, 15, 0},
        {&fldprops.tminobs, 273.15, 1}, {&fldprops.tinobs, 308.15, 0},  {&fldprops.tinobs, 308.65, 1},
        {&fldprops.ssobs, 4, 0},       {&fldprops.ssobs, 0.001, 1},     {&fldprops.ssobs, -1000, 1},
    };
    for (const Case& c : cases) {
        // The framework has already run SetUp once and will run TearDown once more at the end, so
        // both have to bear being repeated.
        SetUp();
        *c.field = c.value;
        EXPECT_EQ(check(), c.istat) << c.value;
        TearDown();
    }
}

TEST_F(InputChecks, MaximumTemperatureBetweenTminAnd373) {
    // Without a supersaturation the maximum temperature is judged instead. With Tmin at 298.15 K,
    // an equal value passes and 298.05 K fails.
    fldprops.ssobs = -1000;
    fldprops.tmaxobs = fldprops.tminobs;
    EXPECT_EQ(check(), 0);
    fldprops.tmaxobs = fldprops.tminobs - 0.1;
    std::string out;
    EXPECT_EQ(check(&out), 1);
    EXPECT_NE(out.find("  Tmax (K): "), std::string::npos);
    fldprops.tmaxobs = -1000;  // neither supersaturation nor temperature given
    EXPECT_EQ(check(&out), 1);
    EXPECT_NE(out.find("  Tmax (K):  -1000.0"), std::string::npos);
}

TEST_F(InputChecks, OnlyTheFirstFailingSectionIsReported) {
    // 6 micrometres is too large for a dry diameter. Two sections are spoiled, so a report that
    // went on past the first would name section 5 as well.
    aerparsd.dpdry(3) = 6e-6;
    aerparsd.dpdry(5) = 6e-6;
    std::string out;
    EXPECT_EQ(check(&out), 1);
    EXPECT_NE(out.find("  Section 3  of  10"), std::string::npos);
    EXPECT_EQ(out.find("Section 5"), std::string::npos);
    EXPECT_NE(out.find("  alpha:    "), std::string::npos);
}

// An alpha of 100 in section 2 goes unnoticed here, while a mean droplet size of 20 micrometres,
// ten times the valid one, is rejected.
TEST_F(InputChecks, AlphaBatchesSkipSectionAlphasAndCheckObservations) {
    io_opts1.alphacalc = 1;
    aerparsd.alphavec(2) = 100;
    EXPECT_EQ(check(), 0);
    aerparsaq.davgo = 2e-5;
    std::string out;
    EXPECT_EQ(check(&out), 1);
    EXPECT_NE(out.find("  DAVG (m):   "), std::string::npos);
}

// Up to six sections are echoed in full; with seven, the first three and the last two are shown
// around an ellipsis.
TEST_F(InputChecks, EchoShowsAllOfSixSectionsAndEndsOfSeven) {
    aerparsd.nsec = 6;
    CaptureStdout();
    printinputs(5);
    std::string six = GetCapturedStdout();
    EXPECT_NE(six.find("  dN: 0.100E+09 0.100E+09 0.100E+09 0.100E+09 0.100E+09 0.100E+09\n"), std::string::npos);
    aerparsd.nsec = 7;
    // The last two diameters differ from the 50 nm of the others, so the echoed line proves which
    // sections it took.
    aerparsd.dpdry(6) = 60e-9;
    aerparsd.dpdry(7) = 70e-9;
    CaptureStdout();
    printinputs(5);
    std::string seven = GetCapturedStdout();
    EXPECT_NE(seven.find("  Dp: 0.500E-07 0.500E-07 0.500E-07... 0.600E-07 0.700E-07\n"), std::string::npos);
    EXPECT_NE(seven.find("  Q (m3/s), P (Pa), SAR:   0.833E-05  0.100E+06 10.00\n"), std::string::npos);
    EXPECT_NE(seven.find("  SS (%), Tmin (K), Tinlet (K):   0.3000  298.15  298.15\n"), std::string::npos);
    EXPECT_NE(seven.find("  NSEC:    7\n"), std::string::npos);
}

}  // namespace
