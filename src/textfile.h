// Sequential text files: line input that tells end of file from a read
// error, numbered input units (the run file is handed around by its unit),
// existence tests and deletion.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// NotText: the line holds a NUL byte, so it is no text record at all.
enum class LineStatus { Ok, End, Error, NotText };

class TextIn {
public:
    TextIn() = default;
    explicit TextIn(const std::string& name) { open(name); }
    ~TextIn() { close(); }
    TextIn(const TextIn&) = delete;
    TextIn& operator=(const TextIn&) = delete;

    bool open(const std::string& name);
    bool is_open() const { return f_ != nullptr; }
    void close();
    // Reads one line of any length without its line end (a CR before LF is
    // dropped too). Error: an I/O error; NotText: the line holds a NUL byte.
    LineStatus read_line(std::string& line);

private:
    std::FILE* f_ = nullptr;
};

bool file_exists(const std::string& name);
bool delete_file(const std::string& name);
// Whether writing the file `out` could overwrite the file `in`: the same
// path compared without regard to case (the default file systems of macOS
// and Windows do not tell c.CAL from c.cal), or one file reached through
// links (same device and inode).
bool would_overwrite(const std::string& out, const std::string& in);
// The files the running batch writes. refuse_output_over(in, what) stops
// the program when the input file `in` is one of them ("what" names the
// kind of input in the message).
std::vector<std::string>& batch_output_files();
void refuse_output_over(const std::string& in, const std::string& what);

// Input units: small integers that name an open input file.
TextIn& unit_in(int unit);
void close_unit(int unit);

// Name with trailing blanks removed (Fortran character variables are padded).
std::string trim_right(const std::string& s);
// Text up to (not including) the first pair of consecutive blanks.
std::string upto_double_blank(const std::string& s);
