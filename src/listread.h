// Free-form (list-directed) input: values separated by blanks, tabs or
// commas, continued over as many lines as needed; a slash ends the list and
// leaves the remaining items unchanged; an empty value between two commas
// leaves its item unchanged; r*v repeats v r times and r* gives r empty
// values; text items are quoted or run to the next blank, comma or slash;
// logicals read T or F; integers reject decimal points and exponents.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "textfile.h"

// One item to be filled.
struct LTarget {
    enum Kind { Int, Real, Text, Logical } kind;
    void* p;
    LTarget(int& v) : kind(Int), p(&v) {}
    LTarget(double& v) : kind(Real), p(&v) {}
    LTarget(std::string& v) : kind(Text), p(&v) {}
    LTarget(bool& v) : kind(Logical), p(&v) {}
};

enum class ReadStatus { Ok, End, Error };

// Source of records: returns the next line, End at end of input, Error on a
// failed read.
using LineFn = std::function<LineStatus(std::string&)>;

// Reads the items from the records that `next` delivers, starting with a new
// record. The rest of the last record used is discarded.
ReadStatus listread(const LineFn& next, const std::vector<LTarget>& items);
ReadStatus listread(const LineFn& next, std::initializer_list<LTarget> items);

// Internal read from one string (a single record): running out of values is End.
ReadStatus listread_str(const std::string& rec, const std::vector<LTarget>& items);
ReadStatus listread_str(const std::string& rec, std::initializer_list<LTarget> items);

// Reads from an open text file, continuing over lines.
ReadStatus listread_file(TextIn& f, const std::vector<LTarget>& items);
ReadStatus listread_file(TextIn& f, std::initializer_list<LTarget> items);
