/*
 * Reads text files line by line through readers kept in a table keyed by unit number, and stops
 * the program before an output could replace an input. A unit's reader is created closed on first
 * use, so it must be opened before reading; closing it keeps the entry for reuse. The batch's
 * output names sit in one shared list, which has to be filled before inputs are checked against
 * it.
 */
#include "textfile.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>

#include "console.h"

bool TextIn::open(const std::string& name) {
    close();
    f_ = std::fopen(name.c_str(), "r");
    return f_ != nullptr;
}

void TextIn::close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

LineStatus TextIn::read_line(std::string& line) {
    line.clear();
    if (!f_) return LineStatus::Error;
    bool bad = false;
    bool any = false;
    for (;;) {
        int ch = std::fgetc(f_);
        if (ch == EOF) {
            if (std::ferror(f_)) return LineStatus::Error;
            // A last line without a line end still counts: "ab" at the end of the file gives Ok,
            // and the next call gives End.
            if (!any) return LineStatus::End;
            break;
        }
        any = true;
        if (ch == '\n') break;
        // Reading goes on to the line end, so the next call starts at the following line.
        if (ch == '\0') bad = true;
        line.push_back(static_cast<char>(ch));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return bad ? LineStatus::NotText : LineStatus::Ok;
}

bool file_exists(const std::string& name) {
    struct stat st {};
    return !name.empty() && ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool delete_file(const std::string& name) { return std::remove(name.c_str()) == 0; }

bool would_overwrite(const std::string& out, const std::string& in) {
    namespace fs = std::filesystem;
    struct stat a {}, b {};
    // An output that does not exist yet fails stat, so the folded names below decide.
    if (::stat(out.c_str(), &a) == 0 && ::stat(in.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
        return true;
    std::error_code ec;
    auto folded = [&](const std::string& p) {
        std::string s = fs::absolute(fs::path(p), ec).lexically_normal().string();
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    };
    return folded(out) == folded(in);
}

namespace {
std::map<int, std::unique_ptr<TextIn>>& units() {
    static std::map<int, std::unique_ptr<TextIn>> u;
    return u;
}
}  // namespace

TextIn& unit_in(int unit) {
    auto& p = units()[unit];
    if (!p) p = std::make_unique<TextIn>();
    return *p;
}

void close_unit(int unit) {
    // find, unlike operator[], adds no null entry for an unknown unit.
    auto it = units().find(unit);
    if (it != units().end()) it->second->close();
}

std::string trim_right(const std::string& s) {
    std::size_t n = s.find_last_not_of(' ');
    return n == std::string::npos ? std::string() : s.substr(0, n + 1);
}

std::string upto_double_blank(const std::string& s) {
    // "a b  c" gives "a b"; without a double blank the text comes back whole.
    std::size_t p = s.find("  ");
    return p == std::string::npos ? s : s.substr(0, p);
}

std::vector<std::string>& batch_output_files() {
    static std::vector<std::string> files;
    return files;
}

void refuse_output_over(const std::string& in, const std::string& what) {
    for (const std::string& out : batch_output_files())
        if (would_overwrite(out, in))
            stop_program("The " + what + " " + in + " would be overwritten by the output file " + out + " - Abort.");
}
