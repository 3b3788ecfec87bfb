// Hostile inputs and environments end to end: runs that must end, outputs
// that cannot be written, leftovers of earlier batches, long names.
#include "helpers.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Robust : public ModelTest {};

const char* kGoodRun = "2 0.5 1000 0.3 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n";

// An insoluble particle makes the growth rate jump at the dry size; the
// integrator stalls there. Each cell step has a bounded budget of steps, so
// the run ends (as failed) and the batch goes on. On this grid the search
// never ended before the budget existed.
TEST_F(Robust, InsolubleParticleAlphaRunEnds) {
    write_file("settings.inp", settings_file(30, 20));
    write_file("i.inp", "insoluble\n1 0.5 1000 0.35 10 298.15 298.15 1 1 1 0 200 234.445 100 3.0 0.8\n"
                        "2 0.5 1000 0.35 10 298.15 298.15 1 1 1 0.6 200 100 100 3.0 0.8\n");
    ExeResult r = run_exe("i.inp\n\n\n", "", 300);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "End of runs - Normal Termination"));
    auto log = read_lines("i.log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(has(log[1], "Run     1 failed")) << log[1];
    EXPECT_TRUE(has(r.out, "  Good runs:   1")) << r.out;
}

// A result file that cannot be created stops the batch with the file's name
// and the system's reason, and a non-zero status; nothing is counted good.
TEST_F(Robust, UnwritableResultFileStopsTheBatch) {
    write_file("settings.inp", settings_file(20, 16));
    write_file("g.ion", std::string("h\n") + kGoodRun);
    fs::create_directory("g.res");  // a folder where the result file belongs
    ExeResult r = run_exe("g.ion\n\n\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "STOP: Cannot write g.res: Is a directory")) << r.err;
    EXPECT_FALSE(has(r.out, "Good runs"));
}

// With the disk full, the line that did not fit is taken back: the result
// file holds whole lines only, and the batch stops.
TEST_F(Robust, FullDiskKeepsWholeLinesAndStops) {
    const SmallDisk disk("disk", "64k");
    if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
    write_file("settings.inp", settings_file(20, 16));
    // 20 sections: some 1,900 characters per result line
    std::string rec = "0.5 1000 0.3 10 298.15 298.15 1 1 1 20 0.6 1.0 100 ";
    for (int k = 0; k < 20; ++k) rec += std::to_string(40 + 10 * k) + " ";
    std::string runs = "h\n";
    for (int id = 1; id <= 6; ++id) runs += std::to_string(id) + " " + rec + "\n";
    write_file("disk/g.ion", runs);
    // fill the disk, then free three pages: the log, the solver messages, results
    disk.fill();
    fs::resize_file("disk/filler", fs::file_size("disk/filler") - 3 * 4096);
    ExeResult r = run_exe("disk/g.ion\n\n\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "STOP: Cannot write disk/g.res: No space left on device")) << r.err;
    std::string text = read_file("disk/g.res");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    auto lines = read_lines("disk/g.res");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LT(lines.size(), 7u);
    for (std::size_t k = 2; k < lines.size(); ++k) EXPECT_EQ(lines[k].size(), lines[1].size());
}

// Centreline files left by an earlier batch are started anew at the first
// successful run of an alpha batch, even when its first run failed.
TEST_F(Robust, AlphaBatchStartsStaleCentrelineFilesAnew) {
    write_file("settings.inp", settings_file(20, 16));
    write_file("GrowthModelInputs.dat", "SAVESSC=T\n");
    write_file("CenterlineSS.txt", "old header\nold row 1\nold row 2\n");
    write_file("a.inp", "h\n1 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 0 3 0.1\n"  // no CCN: fails
                        "2 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 80 3 0.1\n");
    ExeResult r = run_exe("a.inp\n\n\n");
    ASSERT_TRUE(has(r.out, "  Good runs:   1")) << r.out;
    auto lines = read_lines("CenterlineSS.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 6), "     0");
    EXPECT_EQ(lines[1].substr(0, 6), "     2");
}

// Run-file names of any length, and the names derived from them.
TEST_F(Robust, LongRunFileNames) {
    write_file("settings.inp", settings_file(20, 16));
    std::string dir = "a_folder_name_that_is_rather_long_indeed/and_deeper_still";
    fs::create_directories(dir);
    std::string name = dir + "/campaign_2026_station_north_column_two.ion";
    ASSERT_GE(name.size(), 100u);
    write_file(name, std::string("h\n") + kGoodRun);
    ExeResult r = run_exe(name + "\n\n\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string stem = name.substr(0, name.size() - 3);
    EXPECT_EQ(read_lines(stem + "res").size(), 2u);
    EXPECT_TRUE(fs::exists(stem + "log"));
}

// A non-finite value in the options file is an interpretation error there.
TEST_F(Robust, NonFiniteOptionStops) {
    write_file("GrowthModelInputs.dat", "ALPHAMX=inf\n");
    write_file("g.ion", std::string("h\n") + kGoodRun);
    ExeResult r = run_exe("g.ion\n\n\n");
    EXPECT_TRUE(has(r.out, "IO error when interpreting line  1")) << r.out;
    EXPECT_FALSE(fs::exists("g.res"));
}

// A batch never writes over one of its inputs: a run file reached through a
// link from an output name, an OPC bin file or a dry-diameter file named as
// an output. Each is refused before it is written, and stays as it was.
TEST_F(Robust, OutputsNeverGoOverInputs) {
    write_file("settings.inp", settings_file(20, 16));
    const std::string run = std::string("h\n") + kGoodRun;
    const struct {
        const char* link;      // an output name made a link to the run file
        const char* options;
        const char* dry;       // a dry-diameter file named in the record
        const char* message;
    } cases[] = {
        {"g.res", "", nullptr, "The run file g.ion would be overwritten by the output file g.res"},
        {nullptr, "SAVEOPC=T\nOPCFILE=g.alb\n", nullptr,
         "The OPC bin limit file g.alb would be overwritten by the output file g.alb"},
        {nullptr, "SAVESSC=T\nSAVEOPC=T\nOPCFILE=CenterlineSS.txt\n", nullptr,
         "OPC bin limit file CenterlineSS.txt would be overwritten by the output file CenterlineSS.txt"},
        {nullptr, "", "g.alu", "The dry particle diameter file g.alu would be overwritten by the output file g.alu"},
    };
    for (const auto& c : cases) {
        for (const char* f : {"g.ion", "g.res", "g.log", "g.alb", "g.alu", "CenterlineSS.txt"})
            fs::remove(f);
        std::string text = run;
        if (c.dry) text = "h\n2 0.5 1000 0.3 10 298.15 298.15 1 1 1 0 0.6 1.0 100 " + std::string(c.dry) + "\n";
        write_file("g.ion", text);
        if (c.link) fs::create_symlink("g.ion", c.link);
        write_file("GrowthModelInputs.dat", c.options);
        const std::string kept = "0.5\n1\n2\n";
        for (const char* f : {"g.alb", "CenterlineSS.txt", "g.alu"}) write_file(f, kept);
        ExeResult r = run_exe("", "g.ion");
        EXPECT_EQ(r.status, 1) << c.message << r.out;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file("g.ion"), text);
        for (const char* f : {"g.alb", "CenterlineSS.txt", "g.alu"}) EXPECT_EQ(read_file(f), kept) << f;
    }
    // an OPC file of another name, and the centreline file when not written
    write_file("GrowthModelInputs.dat", "SAVEOPC=T\nOPCFILE=CenterlineSS.txt\n");
    fs::remove("g.ion");
    write_file("g.ion", run);
    EXPECT_EQ(run_exe("", "g.ion").status, 0);
}

// Nor over its side file or its set-up: an output name that links to the
// per-run uncertainties, the settings or the options is refused before
// anything is written (the failed-run log is opened before the side file is
// read).
TEST_F(Robust, OutputsNeverGoOverTheSideFileOrTheSetUp) {
    write_file("settings.inp", settings_file(20, 16));
    const std::string run = "h\n1 0.5 1000 0.3 10 298.15 298.15 1 1 1 0.6 100 100 90 2.0 0.3\n";
    const std::string unc = "RunID DAVGERR SSERR QERR PERR DPERR KAPERR\n1 0.5 0 0 0 0 0\n";
    const struct {
        const char* link;
        const char* target;
        const char* message;
    } cases[] = {
        {"a.log", "a.unc", "The uncertainty file a.unc would be overwritten by the output file a.log"},
        {"a.alb", "a.unc", "The uncertainty file a.unc would be overwritten by the output file a.alb"},
        {"a.res", "settings.inp", "The settings file settings.inp would be overwritten by the output file a.res"},
        {"a.roots", "GrowthModelInputs.dat",
         "The options file GrowthModelInputs.dat would be overwritten by the output file a.roots"},
    };
    for (const auto& c : cases) {
        for (const char* f : {"a.log", "a.alb", "a.res", "a.roots"}) fs::remove(f);
        write_file("a.inp", run);
        write_file("a.unc", unc);
        write_file("GrowthModelInputs.dat", "FASTGRW=T\n");
        const std::string target = read_file(c.target);
        fs::create_symlink(c.target, c.link);
        ExeResult r = run_exe("", "a.inp");
        EXPECT_EQ(r.status, 1) << c.message << r.out;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(read_file(c.target), target) << c.target;
    }
}

// A solver message file that cannot be created is an output that cannot be
// written: status 3.
TEST_F(Robust, SolverMessageFileThatCannotBeCreatedIsAWriteFailure) {
    write_file("settings.inp", settings_file(20, 16));
    write_file("g.ion", std::string("h\n") + kGoodRun);
    fs::create_directory("g.run");
    ExeResult r = run_exe("", "g.ion");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(has(r.err, "STOP: Cannot write g.run: Is a directory")) << r.err;
}

// A merge on a full disk leaves the merged files of an earlier merge as
// they were and no temporary behind.
TEST_F(Robust, MergeOnAFullDiskKeepsTheEarlierMerge) {
    const SmallDisk disk("disk", "128k");
    if (!disk.why_not.empty()) GTEST_SKIP() << disk.why_not;
    write_file("settings.inp", settings_file(20, 16));
    std::string runs = "h\n";
    for (int id = 1; id <= 4; ++id) runs += std::to_string(id) + " 0.5 1000 0.3 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n";
    write_file("disk/g.ion", runs);
    for (const char* k : {"1/2", "2/2"}) ASSERT_EQ(run_exe("", std::string("--shard ") + k + " disk/g.ion").status, 0);
    ASSERT_EQ(run_exe("", "merge disk/g.ion").status, 0);
    const std::string res = read_file("disk/g.res"), log = read_file("disk/g.log");
    write_file("disk/g.res", "an earlier merge\n");
    disk.fill();
    ExeResult r = run_exe("", "merge disk/g.ion");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
    EXPECT_EQ(read_file("disk/g.res"), "an earlier merge\n");
    EXPECT_EQ(read_file("disk/g.log"), log);
    for (const auto& e : fs::directory_iterator("disk"))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    // with room again the merge writes what it wrote before
    fs::remove("disk/filler");
    ASSERT_EQ(run_exe("", "merge disk/g.ion").status, 0);
    EXPECT_EQ(read_file("disk/g.res"), res);
}

}  // namespace
