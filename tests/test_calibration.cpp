// Calibration of the wall's thermal efficiency: the model's activation
// diameter, its inversion, the calibration file and WALLEFF=.
#include "helpers.h"

#include <cmath>
#include <iterator>
#include <sstream>
#include <vector>

#include "CFD_PROBd.h"
#include "calibration.h"
#include "common.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Calibration : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        write_file("settings.inp", settings_file(30, 20));
        write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
        console_muted = true;
        readsetopts();
        input("settings.inp");
    }
    void TearDown() override {
        console_muted = false;
        ModelTest::TearDown();
    }
    static CalRecord setting(double q, double p, double dt) {
        CalRecord r;
        r.id = 1, r.q_lmin = q, r.p_mbar = p, r.sar = 10, r.tin = 298.15, r.tmin = 298.15, r.tmax = 298.15 + dt;
        r.kappa = 0.61, r.kappa_err = 0.05, r.d50_err_nm = 1.0;
        return r;
    }
};

// Settings across flows, pressures and temperature differences.
const struct {
    double q, p, dt;
} kSettings[] = {{0.5, 1000, 4}, {1.0, 1000, 8}, {0.5, 800, 12}};

// More temperature difference, more supersaturation: the activation
// diameter falls with eta, on every setting.
TEST_F(Calibration, ModelActivationDiameterFallsWithEfficiency) {
    for (const auto& s : kSettings) {
        const CalRecord r = setting(s.q, s.p, s.dt);
        double prev = INFINITY, prev_sref = 0;
        for (double eta : {0.5, 0.7, 0.9, 1.1, 1.3}) {
            const Activation a = model_activation(r, eta, r.kappa);
            ASSERT_TRUE(a.ok) << s.dt << " " << eta;
            EXPECT_LT(a.d50, prev) << s.dt << " " << eta;
            EXPECT_GT(a.sref, prev_sref) << s.dt << " " << eta;
            EXPECT_GT(a.d50, 10e-9);
            EXPECT_LT(a.d50, 300e-9);
            prev = a.d50, prev_sref = a.sref;
        }
    }
}

// A record made by the model at a known efficiency is calibrated back
// within 0.3 %, the model's d50 there within 0.1 % of the observation, and
// the bounds hold eta.
TEST_F(Calibration, RecordMadeAtAKnownEfficiencyIsCalibratedBack) {
    for (const auto& s : kSettings) {
        CalRecord r = setting(s.q, s.p, s.dt);
        const Activation a = model_activation(r, 0.8, r.kappa);
        ASSERT_TRUE(a.ok);
        r.d50_nm = a.d50 * 1e9;
        const CalResult c = calibrate_record(r);
        EXPECT_EQ(c.flag, CAL_FOUND) << s.dt;
        EXPECT_NEAR(c.eta, 0.8, 0.003 * 0.8) << s.dt;
        EXPECT_NEAR(c.d50_model_nm, r.d50_nm, 0.001 * r.d50_nm) << s.dt;
        EXPECT_LT(c.eta_lo, c.eta) << s.dt;
        EXPECT_GT(c.eta_hi, c.eta) << s.dt;
        EXPECT_LT(c.sref_lo, c.sref);
        EXPECT_GT(c.sref_hi, c.sref);
        EXPECT_NEAR(c.sref, a.sref, 0.005 * a.sref);
    }
}

// A record with the reference's droplets, made by the model at eta 0.8 by a
// counter of scale 1.06 with the reference at alpha 1, calibrates back: eta
// and g within 0.3 %, both inside their bounds; assuming the reference's
// alpha anywhere in [0.1, 1] widens g's upper bound only (a slower
// reference grows smaller droplets: a larger scale).
TEST_F(Calibration, RecordWithDropletsGivesEfficiencyAndSizingScale) {
    const double eta = 0.8, g = 1.06;
    for (bool opcfit : {false, true}) {
        io_opts1.opcfit = opcfit;
        CalRecord r = setting(0.5, 1000, 8);
        r.kappa_err = 0.02;
        io_opts1.opcscale = g;
        const Activation a = model_activation(r, eta, r.kappa);
        ASSERT_TRUE(a.ok);
        r.d50_nm = a.d50 * 1e9, r.d50_err_nm = 0.01 * r.d50_nm;
        r.drops = true, r.dd_nm = 2.2 * r.d50_nm;
        r.davgo_um = reported_davg_um(reference_droplets(r, eta, r.kappa, 1.0), g);
        r.davgo_err_um = 0.01 * r.davgo_um;
        io_opts1.opcscale = 1;
        ASSERT_GT(r.davgo_um, 1.0);
        io_opts1.alpharef_lo = io_opts1.alpharef_hi = 1;
        const CalResult c = calibrate_record(r);
        EXPECT_EQ(c.flag, CAL_FOUND) << opcfit;
        EXPECT_EQ(c.flag_g, CAL_FOUND) << opcfit;
        EXPECT_NEAR(c.eta, eta, 0.003 * eta) << opcfit;
        EXPECT_NEAR(c.g, g, 0.003 * g) << opcfit;
        EXPECT_NEAR(c.davg_model_um, r.davgo_um, 1e-3 * r.davgo_um) << opcfit;
        EXPECT_LT(c.eta_lo, eta) << opcfit;
        EXPECT_GT(c.eta_hi, eta) << opcfit;
        EXPECT_LT(c.g_lo, g) << opcfit;
        EXPECT_GT(c.g_hi, g) << opcfit;
        EXPECT_LT(c.eta_hi / c.eta_lo, 1.06) << opcfit;
        EXPECT_LT(c.g_hi / c.g_lo, 1.05) << opcfit;
        io_opts1.alpharef_lo = 0.1;
        const CalResult w = calibrate_record(r);
        EXPECT_NEAR(w.g, c.g, 1e-9) << opcfit;
        EXPECT_GT(w.g_hi, c.g_hi * 1.03) << opcfit;
        EXPECT_NEAR(w.g_lo, c.g_lo, 1e-3) << opcfit;
    }
}

// An activation diameter no efficiency up to 1.5 reaches is flagged at that
// end, never clipped silently.
TEST_F(Calibration, UnreachableDiameterIsFlagged) {
    CalRecord r = setting(0.5, 1000, 2);
    r.d50_nm = 8;
    const CalResult c = calibrate_record(r);
    EXPECT_EQ(c.flag, CAL_OUT_OF_RANGE);
    EXPECT_EQ(c.eta, 1.5);
    EXPECT_GT(c.d50_model_nm, r.d50_nm);
}

// The plain kappa-Koehler critical supersaturation against its closed form
// for kappa > 0.2, ln Sc = sqrt(4 A^3 / (27 kappa D^3)).
TEST_F(Calibration, KoehlerCriticalSupersaturationMatchesTheApproximation) {
    const double t = 298.15;
    const double a = 4.0 * modelio.mww * sft(t) / (997.0 * otherpars.rgas * t);
    for (double d : {40e-9, 60e-9, 100e-9}) {
        const double approx = (std::exp(std::sqrt(4 * a * a * a / (27 * 0.61 * d * d * d))) - 1) * 100;
        EXPECT_NEAR(kohler_critical_ss(d, 0.61, t), approx, 0.01 * approx) << d;
    }
}

// ------------------------------------------------------- the subcommand

class CalibrationFile : public ModelTest {
protected:
    void SetUp() override {
        ModelTest::SetUp();
        write_file("settings.inp", settings_file(20, 16));
        write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
    }
    // `records` under the header calibrated: the lines of scan.cal
    std::vector<std::string> calibrate(const std::string& records, ExeResult& r);
};

const char* kHeader = "RunID Q(L/min) P(mbar) SAR Tin(K) Tmin(K) Tmax(K) kappa kappa_err d50(nm) d50_err(nm)\n";

std::vector<std::string> CalibrationFile::calibrate(const std::string& records, ExeResult& r) {
    write_file("scan.txt", std::string(kHeader) + records);
    r = run_exe("", "calibrate scan.txt");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    return r.status == 0 ? read_lines("scan.cal") : std::vector<std::string>{};
}

TEST_F(CalibrationFile, WritesOneLinePerRecordAndASummaryPerSetting) {
    ExeResult r;
    auto l = calibrate("* comment lines and headings are skipped\n"
                       "1 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n"
                       "2, 0.5, 1000, 10, 298.15, 298.15, 306.15, 0.61, 0.05, 42, 1.0\n"
                       "3 1.0 1000 10 298.15 298.15 304.15 0.61 0.05 45 1.0\n",
                       r);
    ASSERT_EQ(l.size(), 7u);
    EXPECT_EQ(l[0].substr(0, 28), "RunID Q_Lmin P_mbar dT_set_K");
    EXPECT_EQ(l[4], "# summary: Q_Lmin P_mbar n eta_mean eta_sd SSERR");
    EXPECT_EQ(l[5].substr(0, 23), "#    0.500  1000.00   2");
    EXPECT_EQ(l[6].substr(0, 23), "#    1.000  1000.00   1");
    EXPECT_TRUE(has(r.out, "Calibration written to scan.cal")) << r.out;
    EXPECT_FALSE(fs::exists("scan.run"));
}

// Records with the reference's droplets add the sizing scale's columns to
// every line and to the summary; a record without droplets among them keeps
// the scale as given, flagged 4.
TEST_F(CalibrationFile, RecordsWithDropletsAddTheSizingScale) {
    ExeResult r;
    auto l = calibrate("1 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 110 4.1 0.04\n"
                       "2 0.5 1000 10 298.15 298.15 306.15 0.61 0.05 42 1.0\n",
                       r);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_TRUE(has(l[0], "d50_model_nm g g_lo g_hi flag_g flag_g_lo flag_g_hi DAVGo_um DAVG_model_um")) << l[0];
    EXPECT_EQ(l[2].substr(l[2].size() - 57), "  1.00000  1.00000  1.00000   4   4   4  -1.0000  -1.0000") << l[2];
    EXPECT_EQ(l[3], "# summary: Q_Lmin P_mbar n eta_mean eta_sd SSERR g_n g_mean g_sd GERR");
    std::istringstream summary(l[4]);
    std::vector<std::string> t{std::istream_iterator<std::string>(summary), {}};
    ASSERT_EQ(t.size(), 11u) << l[4];
    EXPECT_EQ(t[7], "1") << l[4];  // one record with droplets
    EXPECT_TRUE(has(r.out, "sizing scale g")) << r.out;
}

// A bad record or value stops with a message naming the line, and nothing
// is written.
TEST_F(CalibrationFile, BadRecordsStopNamingTheLine) {
    const struct {
        const char* record;
        const char* message;
    } cases[] = {
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50", "a record holds 11 values"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 9", "a record holds 11 values"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 110 4", "or 14 with the reference's droplets"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 40 4 0.1", "Dd must lie above d50"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 110 25 0.1", "DAVGo must lie in [0.1, 20] um"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 110 4 4", "DAVGo_err must lie in [0, DAVGo)"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5 110 x 0.1", "DAVGo 'x' is not a finite number"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 5O 1.5", "d50 '5O' is not a finite number"},
        {"7 0.5 1000 10 298.15 298.15 304.15 nan 0.05 50 1.5", "kappa 'nan' is not a finite number"},
        {"7 0 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5", "Q must lie in"},
        {"7 0.5 1000 10 298.15 298.15 297.15 0.61 0.05 50 1.5", "Tmax must lie above Tmin"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.7 50 1.5", "kappa_err must lie in"},
        {"7 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 -1", "d50_err must lie in"},
        {"7 0.5 1000 1 298.15 298.15 304.15 0.61 0.05 50 1.5", "SAR must lie in"},
    };
    for (const auto& c : cases) {
        write_file("scan.txt", std::string(kHeader) + "1 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n" +
                                   c.record + "\n");
        ExeResult r = run_exe("", "calibrate scan.txt");
        EXPECT_EQ(r.status, 1) << c.record;
        EXPECT_TRUE(has(r.err, "STOP: Calibration file scan.txt, line 3: ")) << c.record << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << c.record << r.err;
        EXPECT_FALSE(fs::exists("scan.cal")) << c.record;
    }
    write_file("scan.txt", kHeader);
    EXPECT_EQ(run_exe("", "calibrate scan.txt").status, 1);
    EXPECT_EQ(run_exe("", "calibrate missing.txt").status, 1);
    write_file("x.cal", kHeader);
    ExeResult r = run_exe("", "calibrate x.cal");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "must not end in .cal")) << r.err;
    EXPECT_EQ(read_file("x.cal"), kHeader);
    EXPECT_EQ(run_exe("", "calibrate").status, 2);
}

// A line whose first field is an integer is a record, whatever its size: a
// RunID that the .cal column prints is kept and reads back, any other stops
// the program naming the line, with nothing written.
TEST_F(CalibrationFile, RunIdsKeptOrRefusedWhateverTheirSize) {
    const std::string rest = " 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n";
    for (const char* id : {"1000000", "-100000", "2147483647", "2147483648", "-2147483648",
                           "99999999999999999999", "+1000000"}) {
        write_file("scan.txt", std::string(kHeader) + "1" + rest + id + rest);
        ExeResult r = run_exe("", "calibrate scan.txt");
        EXPECT_EQ(r.status, 1) << id;
        EXPECT_TRUE(has(r.err, std::string("STOP: Calibration file scan.txt, line 3: RunID ") + id +
                                   " does not fit the result file's column (-99999 to 999999)"))
            << r.err;
        EXPECT_FALSE(fs::exists("scan.cal")) << id;
        EXPECT_FALSE(fs::exists("scan.run")) << id;
    }
    write_file("scan.txt", std::string(kHeader) + "999999" + rest + "-99999" + rest + "+12" + rest);
    ExeResult r = run_exe("", "calibrate scan.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    auto l = read_lines("scan.cal");
    ASSERT_EQ(l.size(), 6u);  // header, three records, the summary's header and its line
    EXPECT_EQ(l[1].substr(0, 6), "999999");
    EXPECT_EQ(l[2].substr(0, 6), "-99999");
    EXPECT_EQ(l[3].substr(0, 6), "    12");
}

// The results never go over the input: an input named like an output in any
// case, or one reached through a link from an output name, is refused and
// stays as it was.
TEST_F(CalibrationFile, NeverWritesOverTheInput) {
    const std::string text = std::string(kHeader) + "1 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n";
    const struct {
        const char* input;
        const char* link;  // an output name made a link to the input
        const char* message;
    } cases[] = {
        {"c.CAL", nullptr, "w/c.CAL must not end in .cal or .run, in any case: its results go to w/c.cal and w/c.run"},
        {"c.Cal", nullptr, "must not end in .cal or .run"},
        {"c.RUN", nullptr, "must not end in .cal or .run"},
        {"scan.txt", "scan.cal", "w/scan.txt is the same file as its output w/scan.cal"},
        {"scan.txt", "scan.run", "w/scan.txt is the same file as its output w/scan.run"},
    };
    for (const auto& c : cases) {
        fs::remove_all("w");
        fs::create_directory("w");
        write_file(std::string("w/") + c.input, text);
        if (c.link) fs::create_symlink(c.input, std::string("w/") + c.link);
        ExeResult r = run_exe("", std::string("calibrate w/") + c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file(std::string("w/") + c.input), text) << c.input;
    }
    // a folder where the solver messages belong: a file that cannot be written
    fs::remove_all("w");
    fs::create_directories("w/scan.run");
    write_file("w/scan.txt", text);
    ExeResult r = run_exe("", "calibrate w/scan.txt");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "STOP: Cannot write w/scan.run: Is a directory")) << r.err;
}

// OPCDCUT= beyond the sizes a counter sizes stops every mode before anything
// is computed or written.
TEST_F(CalibrationFile, CutBeyondTheCountersSizesIsRefused) {
    write_file("scan.txt", std::string(kHeader) + "1 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n");
    write_file("g.ion", "h\n1 0.5 1000 0.3 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n");
    for (const char* v : {"1.0", "2.1e-5", "9.9e-8", "0", "-7.5e-7"}) {
        write_file("GrowthModelInputs.dat", std::string("OPCDCUT=") + v + "\n");
        for (const char* args : {"calibrate scan.txt", "g.ion"}) {
            ExeResult r = run_exe("", args);
            EXPECT_EQ(r.status, 1) << v << args;
            EXPECT_TRUE(has(r.out, "OPCDCUT= is in metres and lies in [1e-7, 2e-5] (0.1 to 20 um)")) << r.out;
        }
        EXPECT_FALSE(fs::exists("scan.cal")) << v;
        EXPECT_FALSE(fs::exists("g.res")) << v;
    }
}

// On a full disk the new calibration is not written, the earlier one of the
// same name stays as it was, no temporary is left, and the status is 3.
TEST_F(CalibrationFile, FullDiskKeepsTheEarlierCalibration) {
    const SmallDisk disk("disk", "64k");
    if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
    write_file("disk/scan.txt", std::string(kHeader) + "1 0.5 1000 10 298.15 298.15 304.15 0.61 0.05 50 1.5\n");
    const std::string earlier = "an earlier calibration\n";
    write_file("disk/scan.cal", earlier);
    disk.fill();
    ExeResult r = run_exe("", "calibrate disk/scan.txt");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "STOP: Cannot write disk/scan.cal: No space left on device")) << r.err;
    EXPECT_EQ(read_file("disk/scan.cal"), earlier);
    for (const auto& e : fs::directory_iterator("disk")) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "scan.txt" || name == "scan.cal" || name == "filler" || name == "scan.run") << name;
    }
}

// WALLEFF=: absent or 1 leaves a run given by its hot-end temperature as it
// was; eta gives the field of the wall at Tmin + eta (Tmax - Tmin); bad
// values are refused.
TEST_F(CalibrationFile, WallEfficiencyKey) {
    const std::string rec = "1 0.5 1000 306.15 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n";
    write_file("g.ion", "h\n" + rec);
    write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
    ASSERT_EQ(run_exe("", "g.ion").status, 0);
    const std::string plain = read_file("g.res");
    write_file("GrowthModelInputs.dat", "FASTGRW=T\nWALLEFF=1\n");
    ExeResult r = run_exe("", "g.ion");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file("g.res"), plain);
    EXPECT_FALSE(has(r.out, "Thermal efficiency"));
    write_file("GrowthModelInputs.dat", "FASTGRW=T\nWALLEFF=0.75\n");
    r = run_exe("", "g.ion");
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Thermal efficiency of the wall (runs given by Tmax): 0.75")) << r.out;
    auto cols = [](const std::string& line) {
        std::istringstream s(line);
        std::vector<double> v;
        for (double x; s >> x;) v.push_back(x);
        return v;
    };
    const auto eff = cols(read_lines("g.res").at(1));
    write_file("g.ion", "h\n1 0.5 1000 304.15 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n");  // 298.15 + 0.75 * 8
    write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
    ASSERT_EQ(run_exe("", "g.ion").status, 0);
    const auto set = cols(read_lines("g.res").at(1));
    EXPECT_NEAR(eff.at(4), 304.15, 1e-9);        // Tmax used
    EXPECT_NEAR(eff.at(2), set.at(2), 1e-6);     // Sref
    EXPECT_NEAR(eff.at(11), set.at(11), 1e-6);   // DAVG
    EXPECT_EQ(eff.at(1), 306.15);                // the given temperature stays in its column
    for (const char* v : {"0", "-0.5", "1.6", "abc", "nan"}) {
        write_file("GrowthModelInputs.dat", std::string("WALLEFF=") + v + "\n");
        ExeResult b = run_exe("", "g.ion");
        EXPECT_EQ(b.status, 1) << v;
        EXPECT_TRUE(has(b.out, "IO error when interpreting line  1")) << v;
    }
}

}  // namespace
