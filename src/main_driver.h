// Entry point of the program (dialogue and command line) and the per-run
// input checks and echo.
#pragma once

#include <string>

// The whole program: console dialogue, side files, one batch. Returns the
// process exit status.
int ccn_main();
// The same with a command line: no arguments is the dialogue; see --help.
int ccn_main(int argc, char** argv);

// Console line with the processor time t (s) of the batch.
void print_total_time(double t);

// Result of the input checks of a run.
enum InputCheck : int { INPUTS_OK = 0, INPUTS_OUT_OF_RANGE = 1 };
// Checks the run's conditions, aerosol and observations against their
// allowed ranges; istat is an InputCheck (out of range values are shown).
void testinputs(int& istat);
void printinputs(int idnro);

// Input unit of the open run file.
constexpr int RUN_UNIT = 10;
