// The program end to end: console dialogue, side files, growth and alpha
// batches on a coarse chamber grid.
#include "helpers.h"

#include <cmath>
#include <map>
#include <sstream>

#include "common.h"
#include "main_driver.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The files a batch PREFIX writes: result, log, centreline files.
using Files = std::map<std::string, std::string>;
Files batch_files(const std::string& prefix);

class Program : public ModelTest {
protected:
    void coarse() { write_file("settings.inp", settings_file(20, 16)); }

    // Runs the batch `runs` (as f.ion, on a 20 x 16 column, velocity solved
    // or not) with the options `base` and then the logical option key (as
    // "KEYWORD=") absent, F and T: only T echoes `echo`, and F leaves every
    // file as the key absent does. The files by key text ("", "KEYWORD=F\n",
    // "KEYWORD=T\n").
    std::map<std::string, Files> run_key_off_on(bool uvp, const std::string& runs, const std::string& base,
                                                const std::string& key, const std::string& echo) {
        write_file("settings.inp", settings_file(20, 16, uvp));
        write_file("f.ion", runs);
        std::map<std::string, Files> out;
        for (const std::string& k : {std::string(), key + "F\n", key + "T\n"}) {
            write_file("GrowthModelInputs.dat", base + k);
            ExeResult r = run_exe("", "f.ion");
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(has(r.out, echo + " T"), k == key + "T\n") << k;
            out[k] = batch_files("f");
        }
        EXPECT_EQ(out[key + "F\n"], out[""]);  // byte for byte
        return out;
    }
};

TEST_F(Program, BannerIsFramedAt54Columns) {
    ExeResult r = run_exe("");
    std::vector<std::string> lines;
    std::stringstream ss(r.out);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], " ");
    EXPECT_EQ(lines[1], " " + std::string(54, '-'));
    EXPECT_EQ(lines[13], lines[1]);
    for (int k = 2; k <= 12; ++k) {
        EXPECT_EQ(lines[k].size(), 55u) << lines[k];
        EXPECT_EQ(lines[k][1], '*');
        EXPECT_EQ(lines[k].back(), '*');
    }
    EXPECT_EQ(lines[2], " * Uptake Coefficient optimizer and growth model      *");
    EXPECT_EQ(lines[7], " * Maximum sections in all populations:   300         *");
    EXPECT_EQ(lines[12], " *  November 29, 2011                                 *");
    EXPECT_EQ(lines[15], " Run file (growth=*.ion or alpha=*.inp)?");
    // standard input ended before the answer
    EXPECT_TRUE(has(r.err, "STOP: No run file name given"));
    EXPECT_EQ(r.status, 0);
}

TEST_F(Program, StopsBeforeCreatingFiles) {
    write_file("RUN.ION", "h\n");
    struct Case {
        const char* answer;
        const char* msg;
    } cases[] = {{"missing.ion", "STOP: Run file doesn't exist - Abort."},
                 {"RUN.ION", "STOP: Unknown file type: *.ion or *.inp expected!"}};
    for (const Case& c : cases) {
        ExeResult r = run_exe(std::string(c.answer) + "\n");
        EXPECT_TRUE(has(r.err, c.msg)) << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists("missing.log"));
        EXPECT_FALSE(fs::exists("RUN.log"));
    }
}

TEST_F(Program, SideFilesFollowThePrefixOfTheModeExtension) {
    fs::create_directories("sub/d");
    fs::create_directories("sub/w");
    write_file("x.inp.ion", "header only\n");
    write_file("b.ionic.inp", "header only\n");
    write_file("sub/d/r1.inp", "header only\n");
    struct Case {
        const char* dir;
        const char* answer;
        const char* log;
        const char* gone;
    } cases[] = {{".", "x.inp.ion", "x.inp.log", "x.inp.run"},
                 {".", "b.ionic.inp", "b.log", "b.run"},
                 {"sub/w", "../d/r1.inp", "sub/d/r1.log", "sub/d/r1.run"}};
    for (const Case& c : cases) {
        fs::path here = fs::current_path();
        fs::current_path(c.dir);
        ExeResult r = run_exe(std::string(c.answer) + "\n");
        fs::current_path(here);
        EXPECT_TRUE(has(r.out, "End of runs - Normal Termination")) << c.answer << r.err;
        EXPECT_TRUE(has(r.out, " Total time:"));
        ASSERT_TRUE(fs::exists(c.log)) << c.log;
        EXPECT_EQ(read_lines(c.log).at(0), " A log file containing a list of failed runs");
        EXPECT_FALSE(fs::exists(c.gone));  // solver message file deleted at the end
    }
    EXPECT_FALSE(fs::exists("x.inp.res"));  // no runs, no result file
}

TEST(TotalTime, ThreeFormsByDuration) {
    struct Case {
        double t;
        const char* line;
    } cases[] = {{59.5, " Total time: 59.50 s\n"},
                 {99.994, " Total time: 99.99 s\n"},
                 {100, " Total time:  1 min 40 s\n"},
                 {754, " Total time: 12 min 34 s\n"},
                 {3600, " Total time:  1 h  0 min  0 s\n"},
                 {3725, " Total time:  1 h  2 min  5 s\n"}};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        print_total_time(c.t);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

// ---------------------------------------------------------------- growth

const char* kSsHeader =
    " November 29, 2011 version: \"RunID, So (%), Sref (%), Sp (%), Tmax (K), Tmin (K), Tin (K), P (mbar), "
    "Q (L/min), SAR, CCN (1/cm3), DAVG (um), SIG (um), NSEC, NSEC x DN (1/cm3), NSEC x DAQ (um), NOPC, "
    "NOPC x DN (1/cm3)";

// Width of the fixed columns of a growth result line: 1X,I6,9 F/E fields,3E15.7E2,I4.
constexpr std::size_t kGrowthBase = 1 + 6 + 3 * 10 + 4 * 10 + 2 * 9 + 3 * 15 + 4;

TEST_F(Program, GrowthBatchWritesResultsLogAndCentrelineFiles) {
    coarse();
    write_file("GrowthModelInputs.dat", "SAVESSC=T\nSAVEDPC=T\nSAVEUVC=T\nSAVEOPC=T\n");
    write_file("g.ion", "RunID Q P SS SAR Tin Tmin counts...\n"
                        "101 0.5 1000 0.0 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n"  // fails
                        "102 0.5 1000 0.3 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n"
                        "103 0.5 1000 0.6 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n");
    ExeResult r = run_exe("g.ion\n\n\n\n");
    ASSERT_TRUE(has(r.out, "End of runs - Normal Termination")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Failed to calculate supersaturation field!"));
    EXPECT_TRUE(has(r.out, "Stop calculations?"));

    auto log = read_lines("g.log");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "Run   101 failed: CFD model failed");
    EXPECT_EQ(log[2], "  Good runs:   2");
    EXPECT_EQ(log[3], "  Failed runs: 1");

    auto res = read_lines("g.res");
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0], kSsHeader);  // header from the first successful run
    int njaer = 3, nsec = 2, ndout = (njaer - 1) * nsec, nopc = 20;
    for (int k : {1, 2}) {
        const std::string& l = res[static_cast<std::size_t>(k)];
        EXPECT_EQ(l.size(), kGrowthBase + 2 * ndout * 15 + 4 + nopc * 15) << l;
        EXPECT_EQ(l.substr(0, 7), k == 1 ? "    102" : "    103");
        EXPECT_EQ(l.substr(7, 10), k == 1 ? "  0.300000" : "  0.600000");
        EXPECT_EQ(l.substr(kGrowthBase - 4, 4), "   4");
        EXPECT_EQ(l.substr(kGrowthBase + 2 * ndout * 15, 4), "  20");
        // Sref is the target within the search tolerance; Sp is lower with depletion
        double sref = std::stod(l.substr(17, 10)), sp = std::stod(l.substr(27, 10));
        EXPECT_NEAR(sref, k == 1 ? 0.3 : 0.6, 1e-4);
        EXPECT_LE(sp, sref);
    }
    for (const char* f : {"CenterlineSS.txt", "CenterlineDaq.txt", "CenterlineU.txt"}) {
        auto lines = read_lines(f);
        ASSERT_EQ(lines.size(), 3u) << f;
        EXPECT_EQ(lines[0].substr(0, 6), "     0");
        EXPECT_EQ(lines[1].substr(0, 6), "   102");
        EXPECT_EQ(lines[2].substr(0, 6), "   103");
        std::size_t w = std::string(f) == "CenterlineDaq.txt" ? 13 : 10;
        EXPECT_EQ(lines[1].size(), 6 + 19 * w) << f;
    }
    EXPECT_FALSE(fs::exists("g.run"));
}

TEST_F(Program, TemperatureKindBatchAndShortLines) {
    coarse();
    write_file("GrowthModelInputs.dat", "MAXDOUT=1\nCALCDPL=F\n");
    write_file("t.ion", "h\n7 0.5 1000 303.0 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n"
                        "8 0.5 1000 0.4 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n");
    ExeResult r = run_exe("t.ion\n\n");
    auto res = read_lines("t.res");
    ASSERT_EQ(res.size(), 3u) << r.out;
    EXPECT_TRUE(has(res[0], "\"RunID, Tmaxo (K), Sref (%), Sp (%), Tmaxp (K),"));
    EXPECT_EQ(res[1].substr(7, 10), "  303.0000");
    EXPECT_EQ(res[1].size(), kGrowthBase + 4);
    EXPECT_EQ(res[1].substr(res[1].size() - 8), "   0   0");  // no sizes, no OPC
    EXPECT_EQ(res[2].substr(7, 10), "    0.4000");            // same columns for the other kind
    // without depletion Sp equals Sref
    EXPECT_EQ(res[2].substr(17, 10), res[2].substr(27, 10));
}

TEST_F(Program, DepletionLowersTheFieldOnlyAtHighConcentrations) {
    coarse();
    write_file("GrowthModelInputs.dat", "OPTPRNT=2\n");
    write_file("d.ion", "h\n1 0.5 1000 0.5 10 298.15 298.15 1 1 1 1 0.6 1.0 20000 100\n"
                        "2 0.5 1000 0.5 10 298.15 298.15 1 1 1 1 0.6 1.0 10 100\n");
    ExeResult r = run_exe("d.ion\n\n");
    EXPECT_TRUE(has(r.out, "  b) Calculating fields with particles"));
    EXPECT_TRUE(has(r.out, "    Iter, SSfld:  1"));
    auto res = read_lines("d.res");
    ASSERT_EQ(res.size(), 3u) << r.out;
    double sref1 = std::stod(res[1].substr(17, 10)), sp1 = std::stod(res[1].substr(27, 10));
    double sref2 = std::stod(res[2].substr(17, 10)), sp2 = std::stod(res[2].substr(27, 10));
    EXPECT_LT(sp1, sref1 - 0.02);
    EXPECT_NEAR(sp2, sref2, 1e-3);
}

// Result, log and centreline files of a batch, by name.
Files batch_files(const std::string& prefix) {
    Files files;
    for (std::string f : {prefix + ".res", prefix + ".log", std::string("CenterlineSS.txt"),
                          std::string("CenterlineDaq.txt"), std::string("CenterlineU.txt")})
        files[f] = read_file(f);
    return files;
}

TEST_F(Program, FastCouplingChangesOnlyVelocitySolvingRunsAndOnlyWithinTheThreshold) {
    const std::string runs = "h\n1 0.5 1000 0.4 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n"
                             "2 1.0 900 306.15 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n";
    for (bool uvp : {false, true}) {
        SCOPED_TRACE(uvp ? "velocity solved" : "imposed profile");
        auto out = run_key_off_on(uvp, runs, "SAVESSC=T\nSAVEDPC=T\nSAVEUVC=T\n", "FASTFLW=",
                                  " Fast velocity-pressure coupling: ");
        if (!uvp) {
            EXPECT_EQ(out["FASTFLW=T\n"], out[""]);
            continue;
        }
        auto slow = split_lines(out[""]["f.res"]), fast = split_lines(out["FASTFLW=T\n"]["f.res"]);
        ASSERT_EQ(slow.size(), 3u);
        ASSERT_EQ(fast.size(), 3u);
        for (std::size_t k : {1u, 2u}) {
            // Sref, Sp (%) and Tmax (K) of the two couplings agree
            EXPECT_NEAR(std::stod(fast[k].substr(17, 10)), std::stod(slow[k].substr(17, 10)), 2e-4);
            EXPECT_NEAR(std::stod(fast[k].substr(27, 10)), std::stod(slow[k].substr(27, 10)), 2e-4);
            EXPECT_NEAR(std::stod(fast[k].substr(37, 10)), std::stod(slow[k].substr(37, 10)), 0.01);
        }
        EXPECT_EQ(out["FASTFLW=T\n"]["f.log"], out[""]["f.log"]);
    }
}

// FASTGRW=F is the key absent, byte for byte; T changes the droplets only
// within the integration error, and the same runs fail or succeed.
TEST_F(Program, FastGrowthKeyOffIsByteIdenticalAndOnChangesOnlyDigits) {
    auto out = run_key_off_on(false,
                              "h\n1 0.5 1000 0.4 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n"
                              "2 1.0 900 306.15 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120\n",
                              "SAVESSC=T\nSAVEDPC=T\n", "FASTGRW=", " Fast droplet growth integration: ");
    auto slow = split_lines(out[""]["f.res"]), fast = split_lines(out["FASTGRW=T\n"]["f.res"]);
    ASSERT_EQ(slow.size(), 3u);
    ASSERT_EQ(fast.size(), 3u);
    EXPECT_NE(fast, slow);  // the path was really taken
    for (std::size_t k : {1u, 2u}) {
        std::istringstream a(slow[k]), b(fast[k]);
        double x = 0, y = 0;
        // every field within 5e-5 relative, or 1e-5 um for the spread, which is
        // a small difference of diameters
        while (a >> x && b >> y) EXPECT_NEAR(y, x, 5e-5 * std::fabs(x) + 1e-5) << k;
    }
    EXPECT_EQ(out["FASTGRW=T\n"]["f.log"], out[""]["f.log"]);
}

// VAPFRAC=F is the key absent, byte for byte (depletion on, so the vapour
// sink is exercised). With T the vapour equation carries the mass fraction:
// its centre lags less behind the saturated wall than the molar
// concentration does, so a run given by its wall temperature reaches a
// higher supersaturation and a run given by its supersaturation needs a
// smaller wall temperature difference; both by a few per cent.
TEST_F(Program, VapourMassFractionKeyOffIsByteIdenticalAndOnRaisesTheSupersaturation) {
    auto out = run_key_off_on(false,
                              "h\n1 0.5 1000 0.4 10 298.15 298.15 1 1 2 2 0.6 1.0 1000 1000 40 120\n"
                              "2 0.5 1000 304.15 10 298.15 298.15 1 1 2 2 0.6 1.0 1000 1000 40 120\n",
                              "CALCDPL=T\nSAVESSC=T\n", "VAPFRAC=", " Vapour equation in mass fraction: ");
    auto molar = split_lines(out[""]["f.res"]), frac = split_lines(out["VAPFRAC=T\n"]["f.res"]);
    ASSERT_EQ(molar.size(), 3u);
    ASSERT_EQ(frac.size(), 3u);
    // run 1 given by its supersaturation: same Sref, smaller wall difference
    double dt_molar = std::stod(molar[1].substr(37, 10)) - 298.15, dt_frac = std::stod(frac[1].substr(37, 10)) - 298.15;
    EXPECT_NEAR(std::stod(frac[1].substr(17, 10)), 0.4, 2e-3);
    EXPECT_GT(dt_molar / dt_frac, 1.02);
    EXPECT_LT(dt_molar / dt_frac, 1.10);
    // run 2 given by its wall temperature: higher supersaturation
    double s_molar = std::stod(molar[2].substr(17, 10)), s_frac = std::stod(frac[2].substr(17, 10));
    EXPECT_GT(s_frac / s_molar, 1.02);
    EXPECT_LT(s_frac / s_molar, 1.10);
}

TEST_F(Program, CentrelineGuardsSkipOnlyTheirOwnFile) {
    cgridv.ni = 4;
    for (int i = 1; i <= 4; ++i) {
        cgridv.xu(i) = 0.1 * i;
        cgridv.u(i, 2) = 0.2;
        aerparsad.trajs(i, 2) = 0.3f;
        aerparsad.trajd(i, 2) = 1e-6f;
    }
    io_opts1.savecss = io_opts1.savecdaq = io_opts1.savecu = true;
    additouputs(1, 0);
    cgridv.u(2, 2) = 0.0;       // no velocity row
    aerparsad.trajd(2, 2) = -1;  // no droplet row
    additouputs(2, 1);
    aerparsad.trajs(2, 2) = -102;  // no supersaturation row
    additouputs(3, 1);
    EXPECT_EQ(read_lines("CenterlineSS.txt").size(), 3u);
    EXPECT_EQ(read_lines("CenterlineDaq.txt").size(), 2u);
    EXPECT_EQ(read_lines("CenterlineU.txt").size(), 2u);
    EXPECT_EQ(read_lines("CenterlineU.txt")[0], "     0   0.10000   0.20000   0.30000");
    EXPECT_EQ(read_lines("CenterlineDaq.txt")[1], "     1  0.10000E-05  0.10000E-05  0.10000E-05");
    additouputs(4, 0);  // a new batch starts the files anew
    EXPECT_EQ(read_lines("CenterlineU.txt").size(), 2u);
}

// ----------------------------------------------------------------- alpha

TEST_F(Program, AlphaSearchRecoversTheAlphaOfAGrowthRun) {
    coarse();
    write_file("g.ion", "h\n5 0.5 1000 0.4 10 298.15 298.15 1 1 1 1 0.6 0.2 100 100\n");
    run_exe("g.ion\n\n");
    auto g = read_lines("g.res");
    ASSERT_EQ(g.size(), 2u);
    double ccn = std::stod(g[1].substr(95, 15)), davg = std::stod(g[1].substr(110, 15));
    ASSERT_GT(davg, 0.5);

    // a low cut counts unactivated droplets, so the 50 nm observation of run 7
    // is smaller than any prediction
    write_file("GrowthModelInputs.dat", "OPTDATA=1\nOPCDCUT=1e-7\n");
    std::ostringstream rec;
    rec.precision(10);
    rec << "h\n5 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 " << ccn << " " << davg << " 0.1\n"
        << "6 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 0 " << davg << " 0.1\n"
        << "7 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 " << ccn << " 0.05 0.01\n";
    write_file("a.inp", rec.str());
    ExeResult r = run_exe("a.inp\n\n");
    ASSERT_TRUE(has(r.out, "End of runs - Normal Termination")) << r.out << r.err;
    // the first search starts at the fixed point 10 * alphamn
    std::size_t first = r.out.find("  Alpha, DAVGo, DAVGp, DistError:");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(r.out.substr(first + 33, 8), " 0.01000");

    auto res = read_lines("a.res");
    ASSERT_EQ(res.size(), 2u) << r.out;
    EXPECT_TRUE(has(res[0], "CCNo (1/cm3), CCNp (1/cm3), DAVGo (um), DAVGp (um), SIGo (um), SIGp (um), Alpha, NSEC"));
    const std::size_t base = 1 + 6 + 30 + 40 + 18 + 6 * 15 + 9 + 4;
    EXPECT_EQ(res[1].size(), base + 2 * 2 * 15 + 4);
    // The search evaluates its particle-free field at a looser tolerance than
    // the growth run did; the flat diameter-alpha curve turns that into a few
    // per cent of alpha while the diameters agree closely.
    double alpha = std::stod(res[1].substr(base - 13, 9));
    EXPECT_NEAR(alpha, 0.2, 0.01);
    double davgo = std::stod(res[1].substr(125, 15)), davgp = std::stod(res[1].substr(140, 15));
    EXPECT_NEAR(davgp / davgo, 1.0, 1e-3);

    auto log = read_lines("a.log");
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "Run     6 failed: no droplets or dry particles observed (CCN,Ntot)  0.0000000E+00  0.1000000E+09");
    EXPECT_EQ(log[2].substr(0, 81), "Run     7 failed: droplets always larger than seen in OPC (obs, pred):     0.0500");
    EXPECT_TRUE(has(r.out, "WARNING!!! No observed CCN activation:"));

    // one iteration-file line per evaluation of every run
    auto it = read_lines("iodat.tmp");
    ASSERT_GT(it.size(), 3u);
    EXPECT_EQ(it[0], "%  ID    alpha       error        CCNo   DAVGo        CCNp   DAVGp         CNo CN DAVG");
    std::size_t evals = 0;
    for (std::size_t p = r.out.find("  Alpha, DAVGo"); p != std::string::npos; p = r.out.find("  Alpha, DAVGo", p + 1))
        ++evals;
    EXPECT_EQ(it.size() - 1, evals);
    EXPECT_EQ(it[1].size(), 5u + 9 + 12 + 2 * 20 + 20);
}

TEST_F(Program, AlphaTemperatureKindLayout) {
    coarse();
    write_file("GrowthModelInputs.dat", "MAXDOUT=0\n");
    write_file("t.inp", "h\n9 0.5 1000 303.0 10 298.15 298.15 1 1 1 0.6 100 100 100 4.0 0.2\n");
    ExeResult r = run_exe("t.inp\n\n");
    auto res = read_lines("t.res");
    ASSERT_EQ(res.size(), 2u) << r.out;
    EXPECT_TRUE(has(res[0], " November 29, 2011 version: \"RunID, Tmaxo (K), Sref (%), Sp (%), Tmaxp (K), Tmin (K),"));
    EXPECT_EQ(res[1].substr(0, 17), "      9  303.0000");
    EXPECT_EQ(res[1].substr(37, 10), "  303.0000");  // the wall temperature used
    const std::size_t base = 1 + 6 + 30 + 40 + 18 + 6 * 15 + 9 + 4;
    EXPECT_EQ(res[1].size(), base + 4);
    EXPECT_EQ(res[1].substr(res[1].size() - 8), "   0   0");
}

TEST_F(Program, NoIterationFileByDefault) {
    coarse();
    write_file("a.inp", "h\n5 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 0 3 0.1\n");
    run_exe("a.inp\n\n");
    EXPECT_FALSE(fs::exists("iodat.tmp"));
    EXPECT_TRUE(fs::exists("a.log"));
}

}  // namespace
