// Options file, OPC bin limit file and chamber settings file.
#include "helpers.h"

#include "CFD_PROBd.h"
#include "common.h"
#include "console.h"

namespace {

// Fixture for the options tests: a test writes GrowthModelInputs.dat if it needs one, calls
// read(), then checks the returned text and the global records io_opts1, modelio and opcprops that
// readsetopts fills.
class Options : public ModelTest {
protected:
    // Reads the options; returns the console text, and whether the program stopped.
    std::string read(bool* stopped = nullptr) { return capture_console(readsetopts, stopped); }
};

TEST_F(Options, MissingFileKeepsDefaultsAndEchoesThem) {
    std::string out = read();
    EXPECT_NE(out.find("Options file not found, defaults used"), std::string::npos);
    EXPECT_NE(out.find("Calculate water vapor depletion:  T"), std::string::npos);
    EXPECT_NE(out.find("Minimum droplet size (um):   0.75"), std::string::npos);
    EXPECT_NE(out.find("Save OPC spectrum:  F"), std::string::npos);
    // With no spectrum to save the bin count is 0, and its line is left out of the echo
    // altogether.
    EXPECT_EQ(out.find("Number of OPC bins"), std::string::npos);
    EXPECT_EQ(io_opts1.nopc, 0);
    EXPECT_TRUE(io_opts1.calcssdepl);
    EXPECT_EQ(io_opts1.maxdaqout, 300);
}

TEST_F(Options, OnlyCommentsLoadNothing) {
    // The second line would switch depletion off if the star did not make it a comment, so
    // calcssdepl staying true shows that it was skipped.
    write_file("GrowthModelInputs.dat", "* comment\n*CALCDPL=F\n");
    EXPECT_NE(read().find("No options loaded, defaults used"), std::string::npos);
    EXPECT_TRUE(io_opts1.calcssdepl);
}

TEST_F(Options, KeysSetTheirFieldsAndTheLaterLineWins) {
    write_file("GrowthModelInputs.dat",
               "CALCDPL=FALSE\nUSECENT=t\nALPHATK=-1\nOPCDCUT=1.0e-6 5\nMAXDOUT=12\nMAXDOUT=24\nSORTDAQ=T\n"
               "OPTPRNT=2\nSAVESSC=T\nSAVEDPC=T\nSAVEUVC=F\nALPHAMN=0.01\nALPHAMX=1.2\nOPTDATA=1\n");
    std::string out = read();
    // Lines are counted, not distinct keys: MAXDOUT= appears twice and counts twice, giving 14 for
    // 13 keys.
    EXPECT_NE(out.find("Options loaded ( 14 )"), std::string::npos);
    EXPECT_FALSE(io_opts1.calcssdepl);
    EXPECT_TRUE(io_opts1.clineonly);
    EXPECT_EQ(modelio.alphat, -1.0);
    // The file has "1.0e-6 5" here; the first number is taken and the rest of the line ignored.
    EXPECT_EQ(io_opts1.opcdcut, 1.0e-6);
    EXPECT_EQ(io_opts1.maxdaqout, 24);
    EXPECT_TRUE(io_opts1.sortdaqout);
    EXPECT_EQ(io_opts1.iprnt, 2);
    EXPECT_TRUE(io_opts1.savecss);
    EXPECT_TRUE(io_opts1.savecdaq);
    EXPECT_FALSE(io_opts1.savecu);
    EXPECT_EQ(io_opts1.alphamn, 0.01);
    EXPECT_EQ(io_opts1.alphamx, 1.2);
    EXPECT_EQ(io_opts1.opt_iof, 1);
}

TEST_F(Options, OptionalSwitchesAreEchoedOnlyWhenOn) {
    struct Key {
        const char* key;
        // A pointer to member ties each key to its flag, so one loop can check all the switches.
        bool IoOpts1::*field;
        const char* echo;
    } keys[] = {{"FASTFLW=", &IoOpts1::fastflw, " Fast velocity-pressure coupling: "},
                {"FASTGRW=", &IoOpts1::fastgrw, " Fast droplet growth integration: "},
                {"VAPFRAC=", &IoOpts1::vapfrac, " Vapour equation in mass fraction: "},
                {"ACCURATE=", &IoOpts1::accurate, " Fits and fields converged to the solution of the equations: "}};
    for (const Key& k : keys) {
        const std::string key = k.key;
        struct Case {
            std::string text;
            // Covers the key absent, off, on, and on then off again. The last row also shows that
            // a lower-case t is accepted as a value and that the later line wins.
            bool on;
        } cases[] = {{"", false}, {key + "F\n", false}, {key + "T\n", true}, {key + "t\n" + key + "F\n", false}};
        for (const Case& c : cases) {
            // io_opts1 is global, so the records are reset to keep a flag set by one case from
            // leaking into the next.
            reset_records();
            write_file("GrowthModelInputs.dat", c.text);
            std::string out = read();
            EXPECT_EQ(io_opts1.*k.field, c.on) << c.text;
            // The echo text ends in a blank and another is added here, so two blanks are expected
            // before the T.
            EXPECT_EQ(out.find(std::string(k.echo) + " T\n") != std::string::npos, c.on) << c.text;
            // A switch that is off leaves no line at all, even when the file sets it to F
            // explicitly.
            EXPECT_EQ(out.find(std::string(k.echo) + " F"), std::string::npos) << c.text;
        }
    }
}

TEST_F(Options, CounterEstimateKeysAndTheirBins) {
    struct Case {
        const char* text;
        bool on;
        // Expected value in metres, whereas OPCRES= is given in micrometres: 0.35 becomes 0.35e-6.
        // Without the key it is 2e-7.
        double res;
        // Number of bin limits, not of bins: 21 for the default set, 4 when bins.txt is read.
        int nbopc;
        bool stops;
    } cases[] = {
        {"OPCFIT=T\n", true, 2e-7, 21, false},
        {"OPCFIT=T\nOPCRES=0\n", true, 0, 21, false},
        {"OPCFIT=T\nOPCRES=0.35\n", true, 0.35e-6, 21, false},
        {"OPCFIT=F\nOPCRES=0.35\n", false, 0.35e-6, 21, false},
        // the bins of OPCFILE= without a spectrum written
        {"OPCFIT=T\nOPCFILE=bins.txt\n", true, 2e-7, 4, false},
        {"OPCFILE=bins.txt\n", false, 2e-7, 21, false},
        {"OPCRES=-0.1\n", false, 0, 0, true},
        {"OPCRES=6\n", false, 0, 0, true},
        {"OPCRES=NaN\n", false, 0, 0, true},
        {"OPCFIT=yes\n", false, 0, 0, true},
    };
    // Written once for all cases. It is read when OPCFIT=T and OPCFILE= come together; OPCFILE=
    // alone leaves the 21 default limits in place.
    write_file("bins.txt", "0.5\n1\n2\n4\n");
    for (const Case& c : cases) {
        reset_records();
        write_file("GrowthModelInputs.dat", c.text);
        bool stopped = false;
        std::string out = read(&stopped);
        EXPECT_EQ(stopped, c.stops) << c.text;
        // Rows that stop carry placeholder zeros for the remaining expectations, so nothing more
        // is compared.
        if (c.stops) continue;
        EXPECT_EQ(io_opts1.opcfit, c.on) << c.text;
        // The conversion from micrometres may round, so a tolerance is used, far below the values
        // of about 1e-7.
        EXPECT_NEAR(io_opts1.opcres, c.res, 1e-20) << c.text;
        EXPECT_EQ(opcprops.nbopc, c.nbopc) << c.text;
        // nopc counts the bins of the spectrum to be saved, and no case sets SAVEOPC=, so it stays
        // 0 even where limits were loaded.
        EXPECT_EQ(io_opts1.nopc, 0) << c.text;
        EXPECT_EQ(out.find("Old/unknown option"), std::string::npos) << c.text;
        EXPECT_EQ(out.find("through the OPC bins:  T") != std::string::npos, c.on) << c.text;
    }
}

TEST_F(Options, UnknownOrLowerCaseKeysAreReportedAndSkipped) {
    // Keys are matched by case, so calcdpl= is unknown although CALCDPL= exists. Neither unknown
    // key counts as loaded, hence the "No options loaded" message expected below.
    write_file("GrowthModelInputs.dat", "calcdpl=F\n\nOLDKEY1=3\n");
    std::string out = read();
    EXPECT_NE(out.find("Old/unknown option ignored: calcdpl="), std::string::npos);
    EXPECT_NE(out.find("Old/unknown option ignored: OLDKEY1="), std::string::npos);
    EXPECT_NE(out.find("No options loaded"), std::string::npos);
    EXPECT_TRUE(io_opts1.calcssdepl);
}

TEST_F(Options, UninterpretableValuesStopWithTheLineNumber) {
    const char* files[] = {"* c\nCALCDPL= F\n",     "* c\nMAXDOUT=1.5\n",   "* c\nALPHATK=abc\n",
                           "* c\nOPTPRNT=\n",       "* c\nALPHAMX=NaN\n",   "* c\nOPCDCUT=1e400\n",
                           "* c\nALPHAMN=-Inf\n",  "* c\nFASTFLW=yes\n",
                           "* c\nFASTGRW=2\n",     "* c\nALPHATK=0\n",     "* c\nOPCDCUT=2.01e-5\n",
                           "* c\nOPCDCUT=9.9e-8\n", "* c\nACCURATE=2\n",    "* c\nACCURATE T\n"};
    for (const char* text : files) {
        write_file("GrowthModelInputs.dat", text);
        bool stopped = false;
        std::string out = read(&stopped);
        EXPECT_TRUE(stopped) << text;
        EXPECT_NE(out.find("IO error when interpreting line  2"), std::string::npos) << text;
    }
}

// ACCURATE=T brings the fast search and the fast growth with it, unless
// their own keys, wherever they stand, say otherwise.
TEST_F(Options, AccurateBringsTheFastSearchAndGrowthUnlessToldOtherwise) {
    struct Case {
        const char* text;
        // In the third row FASTGRW=F stands before ACCURATE=T and still holds, so ACCURATE= must
        // not overwrite a switch that an earlier line has set.
        bool fastfit, fastgrw;
    } cases[] = {{"ACCURATE=T\n", true, true},
                 {"ACCURATE=T\nFASTFIT=F\n", false, true},
                 {"FASTGRW=F\nACCURATE=T\n", true, false},
                 {"ACCURATE=F\n", false, false}};
    for (const Case& c : cases) {
        reset_records();
        write_file("GrowthModelInputs.dat", c.text);
        read();
        EXPECT_EQ(io_opts1.fastfit, c.fastfit) << c.text;
        EXPECT_EQ(io_opts1.fastgrw, c.fastgrw) << c.text;
    }
}

// The cut at both ends of its range is taken; an alpha range that is empty,
// reversed or not above 0 stops the program.
TEST_F(Options, CutLimitsAndAlphaRange) {
    for (const char* v : {"1e-7", "2e-5"}) {
        reset_records();
        write_file("GrowthModelInputs.dat", std::string("OPCDCUT=") + v + "\n");
        // Starts as true, so the check below passes only if the call itself reports that the
        // program did not stop.
        bool stopped = true;
        read(&stopped);
        EXPECT_FALSE(stopped) << v;
        // Exact comparison works because both sides are the double nearest to the same decimal
        // text.
        EXPECT_EQ(io_opts1.opcdcut, std::stod(v));
    }
    // Equal ends count as an empty range. The last text sets just the upper end: 0.0005 is above
    // 0, so it is refused because the default lower end is not below it.
    for (const char* text : {"ALPHAMN=0\n", "ALPHAMN=-0.1\n", "ALPHAMN=0.5\nALPHAMX=0.5\n", "ALPHAMX=0.0005\n"}) {
        reset_records();
        write_file("GrowthModelInputs.dat", text);
        bool stopped = false;
        std::string out = read(&stopped);
        EXPECT_TRUE(stopped) << text;
        EXPECT_NE(out.find("Alpha search range not valid: 0 < ALPHAMN= < ALPHAMX= expected"), std::string::npos)
            << text;
    }
}

// The counter's sizing scale and the reference's alpha: taken within their
// ranges and echoed, refused outside them.
TEST_F(Options, SizingScaleAndReferenceAlpha) {
    const struct {
        const char* text;
        bool stops;
        // Expected scale, then the low and high end of the reference alpha. A key that is not in
        // the file keeps its default, 1.0 for the scale and 0.1 to 1.0 for the range, as the first
        // and third rows show.
        double g, lo, hi;
        const char* echo;
    } cases[] = {
        {"OPCSCALE=1.06\n", false, 1.06, 0.1, 1.0, "Counter's sizing scale"},
        {"OPCSCALE=0.5\nALPHAREF=1,1\n", false, 0.5, 1.0, 1.0, "Reference aerosol's alpha"},
        {"ALPHAREF=0.05 0.5\n", false, 1.0, 0.05, 0.5, "Reference aerosol's alpha"},
        {"OPCSCALE=2.5\n", true, 0, 0, 0, "sizing scale and lies in [0.5, 2]"},
        {"OPCSCALE=0\n", true, 0, 0, 0, "sizing scale and lies in [0.5, 2]"},
        {"OPCSCALE 1.1\n", true, 0, 0, 0, "IO error"},
        {"ALPHAREF=1,0.1\n", true, 0, 0, 0, "0 < lo <= hi <= 1"},
        {"ALPHAREF=0,1\n", true, 0, 0, 0, "0 < lo <= hi <= 1"},
        {"ALPHAREF=0.1,2\n", true, 0, 0, 0, "0 < lo <= hi <= 1"},
        {"ALPHAREF=0.1\n", true, 0, 0, 0, "IO error"},
    };
    for (const auto& c : cases) {
        reset_records();
        write_file("GrowthModelInputs.dat", c.text);
        bool stopped = false;
        const std::string out = read(&stopped);
        EXPECT_EQ(stopped, c.stops) << c.text << out;
        // Checked before the rows that stop are skipped, because echo holds the confirmation line
        // for accepted input and part of the error message for refused input.
        EXPECT_NE(out.find(c.echo), std::string::npos) << c.text << out;
        if (c.stops) continue;
        EXPECT_EQ(io_opts1.opcscale, c.g) << c.text;
        EXPECT_EQ(io_opts1.alpharef_lo, c.lo) << c.text;
        EXPECT_EQ(io_opts1.alpharef_hi, c.hi) << c.text;
    }
    reset_records();
    // Both keys are present but hold their default values, so it is the value and not the absence
    // of the key that suppresses the echo.
    write_file("GrowthModelInputs.dat", "OPCSCALE=1\nALPHAREF=0.1,1\n");
    const std::string out = read();
    EXPECT_EQ(out.find("sizing scale"), std::string::npos) << out;  // the defaults are not echoed
    EXPECT_EQ(out.find("Reference aerosol"), std::string::npos) << out;
}

TEST_F(Options, OpcSpectrumNeedsSaveopc) {
    write_file("GrowthModelInputs.dat", "SAVEOPC=T\n");
    std::string out = read();
    EXPECT_EQ(io_opts1.nopc, 20);
    EXPECT_NE(out.find("Default OPC bins used"), std::string::npos);
    // Limits are indexed from 1, and 20 bins need 21 limits, so index 21 is the upper edge of the
    // last bin.
    EXPECT_EQ(opcprops.opcbindp(21), 1e-5);

    reset_records();
    write_file("bins.txt", "1\n2\n3\n");
    // Without SAVEOPC=T the file name has no effect here: reading the file would have given 3
    // limits instead of the default 21.
    write_file("GrowthModelInputs.dat", "OPCFILE=bins.txt\n");
    read();
    EXPECT_EQ(io_opts1.nopc, 0);
    EXPECT_EQ(opcprops.nbopc, 21);  // the bin file was not read
}

TEST_F(Options, BinFileUnitFollowsItsLargestLimit) {
    struct Case {
        const char* text;
        int nbins;
        // Outermost limits in metres. The same range is written in three units, and the largest
        // number in the file decides: 5 is taken as micrometres, 5000 as nanometres and 5e-6 as
        // metres. In the second file the 7 after 1000 is ignored, since one limit is read per
        // line.
        double first, last;
    } cases[] = {
        {"0.3\n0.5\n1\n2\n5\n", 4, 3e-7, 5e-6},              // micrometres
        {"300\n\n500\n1000 7\n2000\n5000\n", 4, 3e-7, 5e-6},  // nanometres, blank line passed over
        {"3e-7\n5e-6\n", 1, 3e-7, 5e-6},                      // metres
    };
    for (const Case& c : cases) {
        reset_records();
        write_file("bins.txt", c.text);
        write_file("GrowthModelInputs.dat", "SAVEOPC=T\nOPCFILE=bins.txt\n");
        std::string out = read();
        EXPECT_EQ(io_opts1.nopc, c.nbins) << c.text;
        EXPECT_NEAR(opcprops.opcbindp(1), c.first, 1e-20) << c.text;
        // n bins have n + 1 limits, so the last one is at nbins + 1. Its tolerance is wider than
        // that of the first limit because the value itself is larger.
        EXPECT_NEAR(opcprops.opcbindp(c.nbins + 1), c.last, 1e-19) << c.text;
        EXPECT_NE(out.find("Input bin limit file name:  bins.txt"), std::string::npos);
    }
}

TEST_F(Options, BadBinFilesStopWithTheirMessage) {
    // Equal neighbours are refused as well as falling ones, since they would enclose an empty bin,
    // and a single limit encloses no bin at all.
    struct Case {
        const char* text;
        const char* msg;
    } cases[] = {
        {"1\n1\n2\n", "Error: OPC bins not monotonically increasing!"},
        {"1\n-2\n3\n", "Error: positive OPC bins limits expected!"},
        {"1\n", "Error: at least two OPC bin limits needed!"},
        {"1\nx\n", "Error while reading file bins.txt!"},
    };
    for (const Case& c : cases) {
        write_file("bins.txt", c.text);
        write_file("GrowthModelInputs.dat", "SAVEOPC=T\nOPCFILE=bins.txt\n");
        bool stopped = false;
        std::string out = read(&stopped);
        EXPECT_TRUE(stopped) << c.text;
        EXPECT_NE(out.find(c.msg), std::string::npos) << out;
    }
    write_file("GrowthModelInputs.dat", "SAVEOPC=T\nOPCFILE=nofile.txt\n");
    bool stopped = false;
    // The flag is filled by the read() call inside this expectation, so it has to be checked
    // afterwards.
    EXPECT_NE(read(&stopped).find("Error: file nofile.txt not found!"), std::string::npos);
    EXPECT_TRUE(stopped);
}

TEST_F(Options, AtMostOneThousandBinLimitsAreRead) {
    std::string t;
    // Five limits more than the maximum. The first 1000 are kept and form 999 bins; the surplus
    // brings a warning.
    for (int k = 1; k <= 1005; ++k) t += std::to_string(k) + "\n";
    write_file("bins.txt", t);
    write_file("GrowthModelInputs.dat", "SAVEOPC=T\nOPCFILE=bins.txt\n");
    std::string out = read();
    EXPECT_NE(out.find("Warning: maximum number of OPC bins (1000) red!"), std::string::npos);
    EXPECT_EQ(opcprops.nbopc, 1000);
    EXPECT_EQ(io_opts1.nopc, 999);
}

// ------------------------------------------------------------ settings file

class Settings : public ModelTest {
protected:
    // input() takes the file name as an argument, so a lambda wraps it for capture_console. The
    // error text is returned separately through err, because the messages for malformed files are
    // looked for there and not in the console text.
    std::string read(bool* stopped = nullptr, std::string* err = nullptr) {
        return capture_console([] { input("settings.inp"); }, stopped, err);
    }
};

TEST_F(Settings, MissingFileKeepsDefaults) {
    std::string out = read();
    EXPECT_NE(out.find("CFD model input file not found, defaults used"), std::string::npos);
    EXPECT_NE(out.find("Parabolic flow (T/F):       T"), std::string::npos);
    EXPECT_NE(out.find("Sheath and sample flow S: 0.8 0.3"), std::string::npos);
    EXPECT_NE(out.find("Grid cells (x,r):           50 50"), std::string::npos);
    EXPECT_NE(out.find("Solve U, V, and P eqs:      F"), std::string::npos);
}

TEST_F(Settings, ValuesAreLoadedAndCopied) {
    // The arguments show up in the checks below as 40 by 300 grid cells, the U, V and P equations
    // switched on, 700 iterations and no parabolic flow.
    write_file("settings.inp", settings_file(40, 300, true, 700, false));
    std::string out = read();
    EXPECT_NE(out.find("CFD model input file loaded"), std::string::npos);
    EXPECT_FALSE(cprob2.uparab);
    EXPECT_EQ(cgrid2.ni, 40);
    // Too many cells in r are reduced to 250 and the run goes on, whereas 260 cells in x stop the
    // program in the next test.
    EXPECT_EQ(cgrid2.nj, 250);  // capped
    EXPECT_TRUE(cvar1.incalu && cvar1.incalv && cvar1.incalp);
    EXPECT_EQ(cterm.maxit, 700);
    EXPECT_EQ(crelx.urfv, 0.7);
    EXPECT_EQ(csolv1.islvv, 1);
    EXPECT_NE(out.find("Grid cells (x,r):           40 250"), std::string::npos);
}

TEST_F(Settings, MalformedFilesStopWithAMessage) {
    std::string good = settings_file(30, 20);
    // Ends the file just before the relaxation section, so the reader runs out of input halfway
    // through.
    std::string shortfile = good.substr(0, good.find("Relaxation"));
    std::string wrongkind = good;
    // Replaces the first line that holds a lone T, putting text that is no logical value where one
    // is expected.
    wrongkind.replace(wrongkind.find("\nT\n"), 3, "\nX\n");
    std::string toomany = settings_file(260, 20);
    // Same grid as the good file, but with an iteration limit of 0, which is refused.
    std::string nocap = settings_file(30, 20, false, 0);
    std::string nanthreshold = good;
    // Comparisons such as less-than are false for a NaN, so a convergence threshold of nan could
    // never be met; it must be refused on reading.
    nanthreshold.replace(nanthreshold.find("1e-7"), 4, "nan");
    for (const std::string& text : {shortfile, wrongkind, toomany, nocap, nanthreshold}) {
        write_file("settings.inp", text);
        bool stopped = false;
        std::string err;
        read(&stopped, &err);
        EXPECT_TRUE(stopped);
        // Whatever the fault, the error text has to name the settings file.
        EXPECT_NE(err.find("settings.inp"), std::string::npos) << err;
    }
}

}  // namespace
