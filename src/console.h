// Console messages, program stop and pause, and the two message files that
// live for a whole batch: the failed-runs log and the solver message file.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "fortran_format.h"

// Thrown by stop_program; the entry point writes "STOP: " + msg to standard
// error (when msg is not empty) and ends the process with status 0.
struct ProgramStop {
    std::string msg;
};

[[noreturn]] void stop_program(const std::string& msg = "");

// Pause: notice on standard error, wait for one line of input (or its end).
void pause_program();

// One console line (standard output).
void con(const std::string& line);
// Free-form console line: one leading blank, items separated by blanks.
void conw(std::initializer_list<FArg> items);

// Failed-runs log and solver message file; null when not open.
extern std::FILE* failed_log;
extern std::FILE* solver_msgs;

void log_line(const std::string& line);     // to the failed-runs log
void solver_line(const std::string& line);  // to the solver message file
// Empties the solver message file and positions it at its start.
void rewind_solver_msgs();
