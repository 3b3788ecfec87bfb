// Console messages, program stop and pause, and the two message files that
// live for a whole batch: the failed-runs log and the solver message file.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "fortran_format.h"

// Thrown by stop_program; the entry point writes "STOP: " + msg to standard
// error (when msg is not empty) and ends the process with `status`.
struct ProgramStop {
    std::string msg;
    int status = 0;
};

// Exit status of a batch that stopped because an output file could not be
// written (the input stops of the dialogue keep status 0).
constexpr int EXIT_WRITE_FAILED = 3;

[[noreturn]] void stop_program(const std::string& msg = "");
// Stops the batch because `name` could not be written; errno_value gives
// the system's reason.
[[noreturn]] void stop_write_failure(const std::string& name, int errno_value);

// Writes `text` and a line end to the file `name`, opened with `mode` ("w"
// or "a"), and closes it. Every step is checked: on failure the file is cut
// back to what it held before the call and the batch stops.
void write_lines_checked(const std::string& name, const char* mode, const std::string& text);
// Writes `text` and a line end as the whole new content of the file `name`:
// to a temporary file in the same folder, flushed to the disk, then renamed
// over `name`. On any failure the temporary is removed, `name` keeps what it
// held, and the program stops with the write-failure status.
void write_file_whole(const std::string& name, const std::string& text);
// Files written in one piece by a step that writes several (a merge):
// between begin_staging() and commit_staging() the output functions above
// and open_failed_log write each file `name` to staged_name(name), a
// temporary beside it; commit_staging() renames them all into place, and
// abandon_staging() removes them (the files before stay as they were).
void begin_staging();
std::string staged_name(const std::string& name);
void commit_staging();
void abandon_staging();
// Writes a line to an open file and flushes it, stopping the batch on failure.
void put_line_checked(std::FILE* f, const std::string& name, const std::string& line);
// Closes f (when open) and sets it to null; a failed close stops the batch.
void close_checked(std::FILE*& f, const std::string& name);
// Creates the failed-runs log `name` with its first line.
void open_failed_log(const std::string& name);

// Pause: notice on standard error, wait for one line of input (or its end).
// Without waiting (pauses_wait false: a batch run from the command line) it
// passes on silently, as if Enter were pressed.
void pause_program();
extern bool pauses_wait;
// While set, console lines are dropped (a quiet pass over the run file).
extern bool console_muted;

// While set, console lines go into this list instead of standard output
// (work done in another process, whose lines are written in serial order).
extern std::vector<std::string>* console_capture;

// One console line (standard output).
void con(const std::string& line);
// Free-form console line: one leading blank, items separated by blanks.
void conw(std::initializer_list<FArg> items);

// Failed-runs log and solver message file; null when not open.
extern std::FILE* failed_log;
extern std::FILE* solver_msgs;
extern std::string failed_log_name;

// Lines for the failed-runs log and the iteration file made while one run is
// computed; the batch writes them out with the run's other results.
struct RunLines {
    std::vector<std::string> log, iodat;
};
// Where log_line puts its lines while a run is computed (null: straight
// into the log).
extern RunLines* run_lines;

void log_line(const std::string& line);     // to the failed-runs log
void solver_line(const std::string& line);  // to the solver message file
// Empties the solver message file and positions it at its start.
void rewind_solver_msgs();
