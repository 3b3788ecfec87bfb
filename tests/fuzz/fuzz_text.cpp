// libFuzzer targets for the text routines that read what users write: the
// run-record reader, the free-form reader, the options-file interpreter and
// the format interpreter. One target per build, chosen by FUZZ_TARGET:
// 1 run records, 2 free-form reader, 3 options file, 4 formats.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "common.h"
#include "console.h"
#include "fortran_format.h"
#include "inprun_growth.h"
#include "listread.h"
#include "main_driver.h"
#include "records.h"
#include "textfile.h"

namespace {

// Each process works in a scratch folder of its own; files there hold the
// input under test.
void enter_scratch() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/tmp/ccnfuzz.XXXXXX";
    if (mkdtemp(tmpl)) std::filesystem::current_path(tmpl);
    std::freopen("/dev/null", "w", stdout);  // console output is not under test
}

[[maybe_unused]] void write(const char* name, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
}

#if FUZZ_TARGET == 1
void run_records(const uint8_t* data, size_t size) {
    write("runs.ion", data, size);
    reset_records();
    reset_run_readers();
    if (!unit_in(RUN_UNIT).open("runs.ion")) return;
    bool alpha = size > 0 && (data[0] & 1);
    int fmt = -1;
    try {
        for (int n = 0; n < 10000; ++n) {
            int eof = 0, id = 0;
            inprun_record(alpha, fmt, eof, RUN_UNIT, id);
            if (eof != 0) break;
        }
    } catch (const ProgramStop&) {
    }
    close_unit(RUN_UNIT);
}

#elif FUZZ_TARGET == 2
void free_form(const uint8_t* data, size_t size) {
    std::string rec(reinterpret_cast<const char*>(data), size);
    int i1 = 0, i2 = 0;
    double x1 = 0, x2 = 0;
    std::string s;
    bool b = false;
    listread_str(rec, {i1, x1, s, b, x2, i2});
    listread_str(rec, {x1, x2, x1, x2});
}

#elif FUZZ_TARGET == 3
void options(const uint8_t* data, size_t size) {
    write("GrowthModelInputs.dat", data, size);
    reset_records();
    try {
        readsetopts();
    } catch (const ProgramStop&) {
    }
}

#else
void formats(const uint8_t* data, size_t size) {
    std::string fmt(reinterpret_cast<const char*>(data), size);
    try {
        fformat(fmt, {1, -2.5, "text", true, 1e300, 7, 0.125f, -0.0});
    } catch (const std::invalid_argument&) {
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_scratch();
#if FUZZ_TARGET == 1
    run_records(data, size);
#elif FUZZ_TARGET == 2
    free_form(data, size);
#elif FUZZ_TARGET == 3
    options(data, size);
#else
    formats(data, size);
#endif
    return 0;
}
