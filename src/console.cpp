#include "console.h"

#include <iostream>
#include <unistd.h>

std::FILE* failed_log = nullptr;
std::FILE* solver_msgs = nullptr;

void stop_program(const std::string& msg) { throw ProgramStop{msg}; }

void pause_program() {
    std::cout.flush();
    std::cerr << "PAUSE: Press Enter to continue." << std::endl;
    std::string dummy;
    std::getline(std::cin, dummy);
    std::cerr << "Execution continues." << std::endl;
}

void con(const std::string& line) { std::cout << line << '\n'; }

void conw(std::initializer_list<FArg> items) { con(listw(items)); }

void log_line(const std::string& line) {
    if (!failed_log) return;
    std::fputs(line.c_str(), failed_log);
    std::fputc('\n', failed_log);
    std::fflush(failed_log);
}

void solver_line(const std::string& line) {
    if (!solver_msgs) return;
    std::fputs(line.c_str(), solver_msgs);
    std::fputc('\n', solver_msgs);
}

void rewind_solver_msgs() {
    if (!solver_msgs) return;
    std::fflush(solver_msgs);
    if (ftruncate(fileno(solver_msgs), 0) != 0) { /* keep writing from the start anyway */ }
    std::rewind(solver_msgs);
}
