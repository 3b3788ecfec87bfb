/*
 * Reads values in Fortran list-directed form from a string or a file into typed targets. The entry
 * points wrap their source as a function that delivers lines; a Scanner pulls lines from it, cuts
 * them into tokens and converts each one straight into its target. Empty values and a slash leave
 * targets as they were, so callers set defaults beforehand. Targets are filled one by one, so
 * those before a failing value have already changed when an error is returned.
 */
#include "listread.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// A slash ends an unquoted token as well as the whole read, so a path containing one must be
// quoted.
bool is_sep(char c) { return is_blank(c) || c == ',' || c == '/'; }

// Accepts an optional sign and digits only, so "12.0" is refused; out is set only on success.
bool parse_int(const std::string& t, int& out) {
    std::size_t k = 0;
    if (k < t.size() && (t[k] == '+' || t[k] == '-')) ++k;
    if (k == t.size()) return false;
    // strtoll stops quietly at the first odd character and would take "12abc" as 12, hence the
    // check of the whole token.
    for (std::size_t m = k; m < t.size(); ++m)
        if (!std::isdigit(static_cast<unsigned char>(t[m]))) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno != 0 || v > INT_MAX || v < INT_MIN) return false;
    out = static_cast<int>(v);
    return true;
}

// Checks the form by hand, then rewrites the exponent in the way strtod reads it: "1.5D3" becomes
// "1.5e3" and "1.0+5" becomes "1.0e+5".
bool parse_real(const std::string& t, double& out) {
    std::string s = t;
    std::size_t k = 0;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    std::string rest;
    for (std::size_t m = k; m < s.size(); ++m) rest += static_cast<char>(std::toupper(static_cast<unsigned char>(s[m])));
    // Infinities and NaN are no measurement: a non-finite value (written
    // out, or a number beyond the double range) cannot be read.
    if (rest == "INF" || rest == "INFINITY" || rest == "NAN") return false;
    // digits [. digits] [exponent], at least one digit in the mantissa
    std::size_t m = k;
    // Counts digits on both sides of the point together, so "5." and ".5" pass and a lone "." does
    // not.
    int nd = 0;
    while (m < s.size() && std::isdigit(static_cast<unsigned char>(s[m]))) ++m, ++nd;
    if (m < s.size() && s[m] == '.') {
        ++m;
        while (m < s.size() && std::isdigit(static_cast<unsigned char>(s[m]))) ++m, ++nd;
    }
    if (nd == 0) return false;
    if (m < s.size()) {
        char e = static_cast<char>(std::toupper(static_cast<unsigned char>(s[m])));
        if (e == 'E' || e == 'D' || e == 'Q') {
            s[m] = 'e';
            ++m;
        } else if (s[m] != '+' && s[m] != '-') {
            return false;
        } else {
            s = s.substr(0, m) + std::string(1, 'e') + s.substr(m);  // 1.0+5 form: exponent letter omitted
            // Steps over the inserted letter, so that m is at the sign as in the case with a
            // written exponent letter.
            ++m;
        }
        if (m < s.size() && (s[m] == '+' || s[m] == '-')) ++m;
        int ne = 0;
        while (m < s.size() && std::isdigit(static_cast<unsigned char>(s[m]))) ++m, ++ne;
        // An exponent needs at least one digit and must end the token.
        if (ne == 0 || m != s.size()) return false;
    }
    out = std::strtod(s.c_str(), nullptr);
    return std::isfinite(out);
}

// Only the first letter after an optional point decides, so "T", "true" and ".TRUE." all give
// true.
bool parse_logical(const std::string& t, bool& out) {
    std::size_t k = 0;
    if (k < t.size() && t[k] == '.') ++k;
    if (k >= t.size()) return false;
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(t[k])));
    if (c == 'T') out = true;
    else if (c == 'F') out = false;
    else return false;
    return true;
}

// Holds the state of one read statement: the current line, the comma rules and a pending repeat.
// It keeps a reference to the line function, which must outlive it.
class Scanner {
public:
    explicit Scanner(const LineFn& next) : next_(next) {}

    ReadStatus read(const std::vector<LTarget>& items) {
        LineStatus st = next_(line_);
        if (st == LineStatus::End) return ReadStatus::End;
        if (st == LineStatus::Error) return ReadStatus::Error;
        pos_ = 0;
        first_ = true;
        for (const LTarget& it : items) {
            // Copies left over from an earlier r*v are used up before more text is read; for a
            // bare r* the target is passed over unchanged.
            if (repeat_ > 0) {
                --repeat_;
                if (!rep_null_ && !store(it, rep_tok_, rep_quoted_)) return ReadStatus::Error;
                continue;
            }
            std::string tok;
            bool quoted = false, null = false, slash = false;
            ReadStatus r = token(tok, quoted, null, slash);
            if (r != ReadStatus::Ok) return r;
            // The slash ends the statement successfully, and the remaining targets keep their
            // values.
            if (slash) return ReadStatus::Ok;
            if (null) continue;
            // repeat count r*v or r*
            if (!quoted) {
                std::size_t star = tok.find('*');
                if (star != std::string::npos && star > 0) {
                    int rc = 0;
                    // parse_int would accept a sign, which a repeat count may not have. A token
                    // that fails this test goes on to store() whole, so an unquoted text such as
                    // a*b is kept as it is.
                    if (parse_int(tok.substr(0, star), rc) && rc > 0 && tok[0] != '+' && tok[0] != '-') {
                        std::string v = tok.substr(star + 1);
                        rep_null_ = v.empty();
                        rep_tok_ = v;
                        rep_quoted_ = false;
                        if (!v.empty() && (v[0] == '\'' || v[0] == '"')) {
                            rep_tok_ = unquote(v);
                            rep_quoted_ = true;
                        }
                        // One copy is stored right here, so "3*0.5" leaves two for the targets
                        // that follow.
                        repeat_ = rc - 1;
                        if (!rep_null_ && !store(it, rep_tok_, rep_quoted_)) return ReadStatus::Error;
                        continue;
                    }
                }
            }
            if (!store(it, tok, quoted)) return ReadStatus::Error;
        }
        return ReadStatus::Ok;
    }

private:
    const LineFn& next_;
    std::string line_;
    std::size_t pos_ = 0;
    bool first_ = true;       // no value read yet in this statement
    bool after_comma_ = false;  // the last separator was a comma
    int repeat_ = 0;
    bool rep_null_ = false, rep_quoted_ = false;
    std::string rep_tok_;

    static std::string unquote(const std::string& v) {
        char q = v[0];
        std::string out;
        for (std::size_t k = 1; k < v.size(); ++k) {
            if (v[k] == q) {
                if (k + 1 < v.size() && v[k + 1] == q) {
                    out += q;
                    ++k;
                    continue;
                }
                break;
            }
            out += v[k];
        }
        return out;
    }

    // Next value token; `null` for an empty value, `slash` at the end marker.
    ReadStatus token(std::string& tok, bool& quoted, bool& null, bool& slash) {
        // Blank lines are skipped and a statement runs on over as many lines as its targets need.
        for (;;) {
            while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
            if (pos_ < line_.size()) break;
            LineStatus st = next_(line_);
            if (st == LineStatus::End) return ReadStatus::End;
            if (st == LineStatus::Error) return ReadStatus::Error;
            pos_ = 0;
        }
        char c = line_[pos_];
        if (c == '/') {
            slash = true;
            return ReadStatus::Ok;
        }
        if (c == ',') {
            // a comma right after another comma, or before any value, is an empty value
            ++pos_;
            // In "1,,3" the value 1 takes the first comma with it, so the second one is met here
            // and means an empty value; in ",5" the leading comma does the same.
            if (after_comma_ || first_) {
                first_ = false;
                after_comma_ = true;
                null = true;
                return ReadStatus::Ok;
            }
            after_comma_ = true;
            // Reached when a value ended its line and its comma opens a later one. That comma is a
            // plain separator; after_comma_ is now set, so another comma would count as an empty
            // value.
            return token(tok, quoted, null, slash);
        }
        first_ = false;
        after_comma_ = false;
        if (c == '\'' || c == '"') {
            quoted = true;
            char q = c;
            ++pos_;
            for (;;) {
                if (pos_ >= line_.size()) break;  // unterminated: take the rest of the line
                if (line_[pos_] == q) {
                    if (pos_ + 1 < line_.size() && line_[pos_ + 1] == q) {
                        tok += q;
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                tok += line_[pos_++];
            }
        } else {
            std::size_t start = pos_;
            while (pos_ < line_.size() && !is_sep(line_[pos_])) {
                // Blanks, commas and slashes inside the quotes must not cut the token: 2*'a b'
                // stays whole, and read() strips the quotes later.
                char ch = line_[pos_];
                // r*'text': a quoted value after a repeat count
                if ((ch == '\'' || ch == '"') && pos_ > start && line_[pos_ - 1] == '*') {
                    char q = ch;
                    ++pos_;
                    while (pos_ < line_.size() && line_[pos_] != q) ++pos_;
                    if (pos_ < line_.size()) ++pos_;
                    continue;
                }
                ++pos_;
            }
            tok = line_.substr(start, pos_ - start);
        }
        // consume the separator that follows the value
        while (pos_ < line_.size() && is_blank(line_[pos_])) ++pos_;
        // Taking the comma along with the blanks before it makes "1 , 2" two values with no empty
        // one between them.
        if (pos_ < line_.size() && line_[pos_] == ',') {
            ++pos_;
            after_comma_ = true;
        }
        return ReadStatus::Ok;
    }

    // Text accepts a token with or without quotes, while the other kinds refuse a quoted one, so
    // '5' is not read as a number.
    static bool store(const LTarget& it, const std::string& tok, bool quoted) {
        switch (it.kind) {
        case LTarget::Text:
            *static_cast<std::string*>(it.p) = tok;
            return true;
        case LTarget::Int:
            return !quoted && parse_int(tok, *static_cast<int*>(it.p));
        case LTarget::Real:
            return !quoted && parse_real(tok, *static_cast<double*>(it.p));
        case LTarget::Logical:
            return !quoted && parse_logical(tok, *static_cast<bool*>(it.p));
        }
        return false;
    }
};

}  // namespace

ReadStatus listread(const LineFn& next, const std::vector<LTarget>& items) {
    Scanner sc(next);
    return sc.read(items);
}

ReadStatus listread(const LineFn& next, std::initializer_list<LTarget> items) {
    return listread(next, std::vector<LTarget>(items));
}

// Offers the string as the only line, so a record with too few values and no slash returns End
// rather than Ok.
ReadStatus listread_str(const std::string& rec, const std::vector<LTarget>& items) {
    bool given = false;
    LineFn one = [&](std::string& l) {
        if (given) return LineStatus::End;
        given = true;
        l = rec;
        return LineStatus::Ok;
    };
    return listread(one, items);
}

ReadStatus listread_str(const std::string& rec, std::initializer_list<LTarget> items) {
    return listread_str(rec, std::vector<LTarget>(items));
}

// May take several lines from f. What is left of the last line is dropped with the Scanner, so the
// next read starts on a new line.
ReadStatus listread_file(TextIn& f, const std::vector<LTarget>& items) {
    LineFn next = [&](std::string& l) { return f.read_line(l); };
    return listread(next, items);
}

ReadStatus listread_file(TextIn& f, std::initializer_list<LTarget> items) {
    return listread_file(f, std::vector<LTarget>(items));
}
