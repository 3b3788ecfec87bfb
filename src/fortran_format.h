// Fixed-width text output in Fortran edit-descriptor notation (Iw, Fw.d,
// Ew.d[Ee], A[w], Lw, nX, quoted literals, repeat counts and groups, BZ),
// matching the gfortran runtime: rounding, optional leading zero, exponent
// forms, asterisks when a number does not fit. Also the free-form
// (list-directed) writer used for console messages.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// One output item: integer, real (double or single precision), text or logical.
struct FArg {
    enum Kind { Int, Real, Text, Logical } kind;
    long long i = 0;
    double x = 0;
    bool single = false;  // real held in single precision (free-form layout)
    std::string s;
    bool b = false;

    FArg(int v) : kind(Int), i(v) {}
    FArg(long v) : kind(Int), i(v) {}
    FArg(long long v) : kind(Int), i(v) {}
    FArg(double v) : kind(Real), x(v) {}
    FArg(float v) : kind(Real), x(v), single(true) {}
    FArg(const char* v) : kind(Text), s(v) {}
    FArg(std::string v) : kind(Text), s(std::move(v)) {}
    FArg(std::string_view v) : kind(Text), s(v) {}
    FArg(bool v) : kind(Logical), b(v) {}
};

// Applies a format such as "(1X,I6,3F10.6,2E15.7E2)" to the items. Records
// after the first (format reversion or '/') are separated by '\n'; there is no
// trailing newline. Output stops at the first data descriptor without an item.
std::string fformat(std::string_view fmt, const std::vector<FArg>& args);
std::string fformat(std::string_view fmt, std::initializer_list<FArg> args);

// Single edit descriptors, exposed for the writers and for tests.
std::string fmt_i(long long v, int w);
std::string fmt_f(double v, int w, int d);
std::string fmt_e(double v, int w, int d, int e);  // e = 0: default exponent form
std::string fmt_l(bool v, int w);

// Free-form write: one leading blank, items separated by blanks.
std::string listw(std::initializer_list<FArg> args);
std::string listw(const std::vector<FArg>& args);
