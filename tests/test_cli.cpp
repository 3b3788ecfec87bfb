// The command line: help, version, bad arguments and exit statuses; runs
// that do not depend on their place in the batch; shards on GNU parallel
// merged into the files of the serial batch.
#include "helpers.h"

#include <algorithm>
#include <map>

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Cli : public ModelTest {
protected:
    void coarse() { write_file("settings.inp", settings_file(20, 16)); }
};

TEST_F(Cli, HelpVersionAndBadArguments) {
    ExeResult help = run_exe("", "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(has(help.out, "Usage: ccnmodel"));
    EXPECT_TRUE(has(help.out, "--shard K/N"));
    EXPECT_TRUE(has(help.out, "Exit status"));
    ExeResult version = run_exe("", "-V");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("ccnmodel ", 0), 0u) << version.out;

    write_file("r.ion", "h\n");
    struct Case {
        const char* args;
        int status;
        const char* err;
    } cases[] = {
        {"--bogus r.ion", 2, "ccnmodel: unknown option --bogus"},
        {"--threads 0 r.ion", 2, "--threads must be a positive integer, not '0'"},
        {"--threads", 2, "option --threads needs a value"},
        {"--shard 4/3 r.ion", 2, "--shard K/N needs K <= N"},
        {"--shard 2 r.ion", 2, "--shard takes K/N"},
        {"r.ion other.ion", 2, "one run file expected"},
        {"--independent", 2, "no run file given"},
        {"missing.ion", 1, "STOP: Run file doesn't exist - Abort."},
        {"settings.inp.txt", 1, "STOP: Run file doesn't exist"},
        {"merge r.ion", 1, "STOP: No shard files of r.ion found"},
    };
    for (const Case& c : cases) {
        ExeResult r = run_exe("", c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_TRUE(has(r.err, c.err)) << c.args << ": " << r.err;
    }
    write_file("r.txt", "h\n");
    EXPECT_EQ(run_exe("", "r.txt").status, 1);  // neither *.ion nor *.inp
    // an empty batch ends normally, without asking anything
    ExeResult empty = run_exe("", "r.ion");
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_FALSE(has(empty.out, "Run file (growth"));
    EXPECT_FALSE(has(empty.err, "PAUSE"));
}

TEST_F(Cli, InputStopsAndWriteFailuresHaveTheirStatus) {
    coarse();
    write_file("GrowthModelInputs.dat", "MAXDOUT=x\n");
    write_file("g.ion", "h\n1 0.5 1000 0.3 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n");
    ExeResult bad = run_exe("", "g.ion");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(run_exe("g.ion\n").status, 0);  // the dialogue keeps its status
    fs::remove("GrowthModelInputs.dat");
    fs::create_directory("g.res");
    EXPECT_EQ(run_exe("", "g.ion").status, 3);
}

// On a terminal one updating line shows the progress; in a log nothing extra.
TEST_F(Cli, ProgressOnlyOnATerminal) {
    coarse();
    write_file("g.ion", "h\n1 0.5 1000 0.3 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n"
                        "2 0.5 1000 0.0 10 298.15 298.15 1 1 1 1 0.6 1.0 100 80\n");
    ExeResult plain = run_exe("", "g.ion");
    EXPECT_EQ(plain.status, 0);
    EXPECT_FALSE(has(plain.err, "runs ")) << plain.err;
    // `script` gives the program a terminal; its standard output goes to a file
    std::string cmd = std::string("script -qec '") + CCNMODEL_EXE + " g.ion > out.txt' /dev/null > tty.txt 2>&1";
    if (std::system("command -v script > /dev/null") != 0) GTEST_SKIP() << "no script(1) here";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string tty = read_file("tty.txt");
    EXPECT_TRUE(has(tty, "\r runs 1/2, failed 0, elapsed ")) << tty;
    EXPECT_TRUE(has(tty, "\r runs 2/2, failed 1, elapsed ")) << tty;
    EXPECT_TRUE(has(tty, "left 0:00:00")) << tty;
}

// Result lines of a result file by run number.
std::map<std::string, std::string> lines_by_run(const std::string& file) {
    std::map<std::string, std::string> m;
    auto lines = read_lines(file);
    for (std::size_t k = 1; k < lines.size(); ++k) m[lines[k].substr(0, 7)] = lines[k];
    return m;
}

const char* kGrowthRuns[] = {
    "1 0.5 1000 0.0 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",    // fails: no field
    "2 0.5 1000 0.35 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",
    "3 0.5 1000 303.15 10 298.15 298.15 1 1 2 2 0.6 1.0 100 100 40 120",  // a temperature-kind run
    "4 0.5 1000 0.6 10 298.15 298.15 1 1 2 2 0.6 0.3 100 100 40 120",
    "5 0.5 1000 0.25 10 298.15 298.15 1 1 2 2 0.6 1.0 300 300 50 90",
};

const char* kAlphaRuns[] = {
    "11 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 0 3 0.1",  // fails: no CCN observed
    "12 0.5 1000 0.4 10 298.15 298.15 1 1 1 0.6 100 100 80 4.6 0.1",
    "13 0.5 1000 304.15 10 298.15 298.15 1 1 1 0.6 100 100 80 5.0 0.1",
    "14 0.5 1000 0.5 10 298.15 298.15 1 1 1 0.6 100 100 80 5.5 0.1",
};

std::string batch(const std::vector<std::string>& runs) {
    std::string text = "header\n";
    for (const std::string& r : runs) text += r + "\n";
    return text;
}

// With --independent a run's result line is the same wherever it stands in
// the batch: a batch and its reverse give the same line for every run (the
// growth runs reuse no fields, the alpha searches start alike), and a run
// alone gives its line too.
TEST_F(Cli, IndependentRunsDoNotDependOnTheirPlace) {
    coarse();
    struct Case {
        const char* ext;
        std::vector<std::string> runs;  // the first run of each table fails; left out
        std::string alone;              // run number (I6 field) of the run tried alone
    } cases[] = {{"ion", {std::begin(kGrowthRuns) + 1, std::end(kGrowthRuns)}, "      5"},
                 {"inp", {std::begin(kAlphaRuns) + 1, std::end(kAlphaRuns)}, "     14"}};
    for (Case& c : cases) {
        std::string f = std::string("f.") + c.ext, r = std::string("r.") + c.ext, one = std::string("one.") + c.ext;
        write_file(f, batch(c.runs));
        std::vector<std::string> rev(c.runs.rbegin(), c.runs.rend());
        write_file(r, batch(rev));
        write_file(one, batch({c.runs.back()}));
        for (const std::string& file : {f, r, one}) ASSERT_EQ(run_exe("", "--independent " + file).status, 0) << file;
        auto fl = lines_by_run("f.res"), rl = lines_by_run("r.res");
        EXPECT_EQ(fl.size(), c.runs.size()) << c.ext;
        EXPECT_EQ(fl, rl) << c.ext;
        EXPECT_EQ(lines_by_run("one.res").at(c.alone), fl.at(c.alone)) << c.ext;
    }
}

// Every file the serial order-independent batch writes, byte for byte.
void expect_same_outputs(const std::string& serial_dir, const std::string& stem) {
    for (const std::string& name : {stem + "res", stem + "log", stem + "alu", stem + "alb", std::string("CenterlineSS.txt"),
                                    std::string("CenterlineDaq.txt"), std::string("CenterlineU.txt"),
                                    std::string("iodat.tmp")}) {
        bool in_serial = fs::exists(serial_dir + "/" + name);
        EXPECT_EQ(fs::exists(name), in_serial) << name;
        if (in_serial) {
            EXPECT_EQ(read_file(name), read_file(serial_dir + "/" + name)) << name;
        }
    }
}

// Runs `file` serially in a sub-folder, then as 3 shards under GNU parallel
// here, merges, and compares.
void shards_equal_serial(const std::string& file, const std::string& stem) {
    fs::create_directory("serial");
    for (const char* f : {"settings.inp", "GrowthModelInputs.dat"})
        if (fs::exists(f)) fs::copy_file(f, std::string("serial/") + f);
    fs::copy_file(file, "serial/" + file);
    fs::path here = fs::current_path();
    fs::current_path("serial");
    ExeResult s = run_exe("", "--independent " + file);
    fs::current_path(here);
    ASSERT_EQ(s.status, 0) << s.err;

    std::string cmd = std::string("parallel --will-cite --halt now,fail=1 -j 3 ") + CCNMODEL_EXE + " --shard {}/3 " + file +
                      " '>' /dev/null ::: 1 2 3";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(fs::exists(stem + "shard-" + std::to_string(k) + "-of-3"));
    EXPECT_FALSE(fs::exists(stem + "res"));  // shards write only their own files
    ExeResult m = run_exe("", "merge " + file);
    ASSERT_EQ(m.status, 0) << m.err;
    expect_same_outputs("serial", stem);
}

TEST_F(Cli, GrowthShardsMergeToTheSerialBatch) {
    coarse();
    write_file("GrowthModelInputs.dat", "SAVESSC=T\nSAVEDPC=T\nSAVEUVC=T\nSAVEOPC=T\nSORTDAQ=T\n");
    write_file("g.ion", batch(std::vector<std::string>(std::begin(kGrowthRuns), std::end(kGrowthRuns))));
    shards_equal_serial("g.ion", "g.");
}

TEST_F(Cli, AlphaShardsMergeToTheSerialBatch) {
    coarse();
    write_file("GrowthModelInputs.dat", "OPTDATA=1\nSAVESSC=T\nDAVGERR=0.02\nKAPERR=0.1\n");
    write_file("a.inp", batch(std::vector<std::string>(std::begin(kAlphaRuns), std::end(kAlphaRuns))));
    shards_equal_serial("a.inp", "a.");
    EXPECT_EQ(read_lines("a.alu").size(), 1u + 3u);      // header and the three good runs
    EXPECT_EQ(read_lines("a.alb").size(), 1u + 3u * 3u); // DAVG, KAPPA and ALL per good run
}

TEST_F(Cli, IncompleteOrForeignShardSetsAreRefused) {
    coarse();
    write_file("g.ion", batch({kGrowthRuns[1], kGrowthRuns[4]}));
    for (int k = 1; k <= 2; ++k) ASSERT_EQ(run_exe("", "--shard " + std::to_string(k) + "/2 g.ion").status, 0);
    fs::copy_file("g.shard-2-of-2", "keep");
    fs::remove("g.shard-2-of-2");
    ExeResult missing = run_exe("", "merge g.ion");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.err, "Incomplete shard set of g.ion: shard(s) 2 of 2 missing")) << missing.err;
    fs::copy_file("keep", "g.shard-2-of-2");
    write_file("g.ion", batch({kGrowthRuns[1], kGrowthRuns[3]}));  // the run file changed since
    ExeResult foreign = run_exe("", "merge g.ion");
    EXPECT_EQ(foreign.status, 1);
    EXPECT_TRUE(has(foreign.err, "comes from another run file")) << foreign.err;
    std::string text = read_file("keep");
    write_file("g.ion", batch({kGrowthRuns[1], kGrowthRuns[4]}));
    write_file("g.shard-2-of-2", text.substr(0, text.size() - 8));  // cut short
    ExeResult cut = run_exe("", "merge g.ion");
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(has(cut.err, "is damaged or incomplete")) << cut.err;
    EXPECT_FALSE(fs::exists("g.res"));
}

}  // namespace
