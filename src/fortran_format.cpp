// Fortran edit-descriptor interpreter. glibc's printf rounds the exact binary
// value half-to-even, which is what gfortran does, so the digits come from
// snprintf and only the layout is rearranged here.
#include "fortran_format.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

// A zero or negative width gives an empty string; a negative w cast straight to size_t would ask
// for a huge one.
std::string stars(int w) { return std::string(static_cast<std::size_t>(w > 0 ? w : 0), '*'); }

// Fits s into w columns, padding on the left. A negative w takes the asterisk branch, since no
// length is below zero, so the unsigned subtraction below cannot wrap.
std::string rjust(const std::string& s, int w) {
    if (static_cast<int>(s.size()) > w) return stars(w);
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// Infinity and NaN as gfortran writes them in a numeric field.
std::string nonfinite(double v, int w) {
    if (std::isnan(v)) return w >= 3 ? rjust("NaN", w) : stars(w);
    bool neg = std::signbit(v);
    std::string s;
    // A minus sign needs its own column: at w = 8 a positive value reads "Infinity" while a
    // negative one falls back to "-Inf", and at w = 3 a negative one becomes asterisks.
    if (w >= 8 + (neg ? 1 : 0))
        s = "Infinity";
    else if (w >= 3 + (neg ? 1 : 0))
        s = "Inf";
    else
        return stars(w);
    if (neg) s = "-" + s;
    return rjust(s, w);
}

}  // namespace

std::string fmt_i(long long v, int w) { return rjust(std::to_string(v), w); }

std::string fmt_l(bool v, int w) { return rjust(v ? "T" : "F", w < 1 ? 1 : w); }

// Formats the absolute value and adds the sign afterwards, so that a leading zero is found at
// s[0]. For v = -0.5, w = 3, d = 1, "-0.5" needs four columns, the zero goes and "-.5" fits.
std::string fmt_f(double v, int w, int d) {
    if (!std::isfinite(v)) return nonfinite(v, w);
    double a = std::fabs(v);
    // Keeps the digits within the buffer: below this bound there are at most about 300 of them
    // before the point, and d + 320 leaves room for the point, the decimals and the terminator.
    if (a >= 1e300) return stars(w);
    std::vector<char> buf(static_cast<std::size_t>(d) + 320);
    std::snprintf(buf.data(), buf.size(), "%.*f", d, a);
    std::string s(buf.data());
    // snprintf writes no point when d is 0, but the Fortran field keeps it: 3 gives "3.".
    if (d == 0) s += ".";
    // signbit also sees the sign of a negative zero, and a small value that rounds to zero keeps
    // its minus: -0.001 with d = 2 gives "-0.00".
    std::string sign = std::signbit(v) ? "-" : "";
    if (static_cast<int>(sign.size() + s.size()) > w && s.size() > 1 && s[0] == '0' && s[1] == '.')
        s.erase(0, 1);  // the leading zero is optional
    return rjust(sign + s, w);
}

// Writes 0.ddd times a power of ten, while snprintf writes d.dd; hence d - 1 decimals are asked
// for and the exponent goes up by one. 1234.5 with d = 3 prints as 1.23e+03 and becomes 0.123E+04.
std::string fmt_e(double v, int w, int d, int e) {
    if (!std::isfinite(v)) return nonfinite(v, w);
    double a = std::fabs(v);
    std::string digits;
    int expo = 0;
    // Zero keeps exponent 0; through the branch below it would come out with exponent +1.
    if (a == 0.0) {
        digits.assign(static_cast<std::size_t>(d), '0');
    } else {
        std::vector<char> buf(static_cast<std::size_t>(d) + 32);
        if (d >= 1) {
            // Rounding is finished before the exponent is read, so a carry is already in it: 9.996
            // with d = 3 prints as 1.00e+01 and gives 0.100E+02.
            std::snprintf(buf.data(), buf.size(), "%.*e", d - 1, a);
            // buf = "D.DDDe+XX": mantissa digits without the point
            std::string b(buf.data());
            std::size_t epos = b.find('e');
            // With d = 1 the text is like "5e+02", with no point to step over, so only the first
            // character is a digit.
            digits = b.substr(0, 1) + (d > 1 ? b.substr(2, epos - 2) : "");
            expo = std::atoi(b.c_str() + epos + 1) + 1;
        } else {
            std::snprintf(buf.data(), buf.size(), "%.0e", a);
            std::string b(buf.data());
            expo = std::atoi(b.c_str() + b.find('e') + 1) + 1;
        }
    }
    std::string ex;
    int aexp = std::abs(expo);
    char esign = expo < 0 ? '-' : '+';
    if (e > 0) {
        // lim becomes 10^e, or stops at 10000 for a large e, which keeps the product from
        // overflowing. With e = 2 an exponent of 100 does not fit and the field is filled with
        // asterisks.
        long lim = 1;
        for (int k = 0; k < e && lim <= 1000; ++k) lim *= 10;  // a double's exponent has 3 digits
        if (aexp >= lim) return stars(w);
        std::string num = std::to_string(aexp);
        ex = {'E', esign};
        ex.append(static_cast<std::size_t>(e) - num.size(), '0');  // fits: aexp < 10^e
        ex += num;
    } else {
        // The default exponent part is four characters wide either way: "E+05" up to 99, and
        // "+105" without the letter above that.
        char buf[32];
        if (aexp <= 99)
            std::snprintf(buf, sizeof buf, "E%c%02d", esign, aexp);
        else if (aexp <= 999)
            std::snprintf(buf, sizeof buf, "%c%03d", esign, aexp);
        else
            return stars(w);
        ex = buf;
    }
    std::string sign = std::signbit(v) ? "-" : "";
    std::string s = "0." + digits + ex;
    // The zero before the point is given up only when the field is too narrow: "-0.123E+04" in
    // nine columns becomes "-.123E+04".
    if (static_cast<int>(sign.size() + s.size()) > w) s.erase(0, 1);
    return rjust(sign + s, w);
}

namespace {

// One node of the parsed format. w is the number of blanks for X, and -1 for an A without a width;
// sub is filled for a Group only.
struct Item {
    enum Kind { Lit, X, I, F, E, A, L, Slash, Group, Ignore } kind = Ignore;
    int rep = 1;
    int w = -1, d = 0, e = 0;
    std::string text;
    std::vector<Item> sub;
    // True for the kinds that take an argument. A Group is not one itself, though its contents may
    // be, so the check for remaining arguments is made on its members.
    bool is_data() const { return kind == I || kind == F || kind == E || kind == A || kind == L; }
};

// Recursive descent over the format text: list() calls item() for each descriptor, and item()
// calls list() again for a parenthesised group.
class Parser {
public:
    explicit Parser(std::string_view f) : s_(f) {}

    // The outer parentheses are optional. Reading stops at the bracket that closes the list, so
    // text after it is not looked at.
    std::vector<Item> parse() {
        skip();
        if (pos_ < s_.size() && s_[pos_] == '(') {
            ++pos_;
            auto items = list();
            return items;
        }
        return list();
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;

    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    // Skips blanks before looking, so blanks within a number do not end it: "1 0X" is ten blanks.
    bool digit() {
        skip();
        return pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]));
    }
    // Widths, digit counts and repeat counts above this are no format of a
    // text file (and would overflow the arithmetic on them).
    static constexpr int MAX_NUMBER = 100000;
    int number() {
        int n = 0;
        while (digit()) {
            n = n * 10 + (s_[pos_++] - '0');
            // Tested after every digit, so n is at most 100000 before the next multiplication and
            // cannot overflow an int.
            if (n > MAX_NUMBER) bad();
        }
        return n;
    }
    [[noreturn]] void bad() { throw std::invalid_argument("bad format: " + std::string(s_)); }

    // Commas are merely stepped over, so "I3F5.1" gives two items just as "I3,F5.1" does. The end
    // of the text closes a list as ')' does.
    std::vector<Item> list() {
        std::vector<Item> items;
        for (;;) {
            skip();
            if (pos_ >= s_.size()) return items;
            char c = s_[pos_];
            if (c == ')') {
                ++pos_;
                return items;
            }
            if (c == ',') {
                ++pos_;
                continue;
            }
            items.push_back(item());
        }
    }

    Item item() {
        Item it;
        bool has_rep = digit();
        int rep = has_rep ? number() : 1;
        skip();
        if (pos_ >= s_.size()) bad();
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s_[pos_])));
        // Inside a literal a doubled quote stands for one quote character: 'it''s' yields it's.
        if (c == '\'' || c == '"') {
            char q = s_[pos_++];
            while (pos_ < s_.size()) {
                if (s_[pos_] == q) {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == q) {
                        it.text += q;
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                it.text += s_[pos_++];
            }
            it.kind = Item::Lit;
            return it;
        }
        ++pos_;
        it.rep = rep;
        switch (c) {
        case '(':
            it.kind = Item::Group;
            it.sub = list();
            return it;
        case 'X':
            it.kind = Item::X;
            // The count before X becomes a width, so the blanks are written in one append; rep
            // must then be 1 or they would be multiplied again.
            it.w = has_rep ? rep : 1;
            it.rep = 1;
            return it;
        case '/':
            it.kind = Item::Slash;
            return it;
        case 'I':
            it.kind = Item::I;
            it.w = digit() ? number() : 12;
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                number();
            }
            return it;
        case 'F':
        case 'E':
        case 'D':
            it.kind = c == 'F' ? Item::F : Item::E;
            // ES puts a nonzero digit before the point, a layout fmt_e does not produce, so it is
            // refused. D is handled as E and prints the letter E.
            if (c != 'F' && pos_ < s_.size() && std::toupper(static_cast<unsigned char>(s_[pos_])) == 'S') bad();
            it.w = number();
            skip();
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                it.d = number();
            }
            skip();
            // An E right after the decimals is read as the exponent width: E15.7E2 gives w = 15, d
            // = 7, e = 2. Two E descriptors in a row therefore need a comma between them.
            if (it.kind == Item::E && pos_ < s_.size() && std::toupper(static_cast<unsigned char>(s_[pos_])) == 'E') {
                ++pos_;
                it.e = number();
            }
            return it;
        case 'A':
            it.kind = Item::A;
            it.w = digit() ? number() : -1;
            return it;
        case 'L':
            it.kind = Item::L;
            it.w = digit() ? number() : 2;
            return it;
        case 'B':  // BZ, BN: blank control for input only
        case 'S':  // S, SS, SP: sign control
            // Whatever letter follows directly is swallowed as the second letter, so a bare S or B
            // must be separated by a comma from the next descriptor.
            if (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
            it.kind = Item::Ignore;
            return it;
        default:
            bad();
        }
    }
};

// Walks the item tree and takes arguments in order through next_, which carries on across calls of
// run(). It holds a reference to the arguments, so they must outlive it.
class Writer {
public:
    explicit Writer(const std::vector<FArg>& a) : args_(a) {}
    std::string out;

    // Returns false when output ended (data descriptor without an item).
    bool run(const std::vector<Item>& items) {
        for (const Item& it : items) {
            for (int r = 0; r < it.rep; ++r) {
                if (!one(it)) return false;
            }
        }
        return true;
    }
    bool exhausted() const { return next_ >= args_.size(); }
    bool consumed_any = false;

private:
    const std::vector<FArg>& args_;
    std::size_t next_ = 0;

    double real_of(const FArg& a) {
        if (a.kind == FArg::Int) return static_cast<double>(a.i);
        return a.x;
    }

    // Nested repeat counts can ask for more work than any record needs
    // (100000(100000(1X))); such a format is refused.
    static constexpr long MAX_STEPS = 20'000'000;
    // Counts over the whole life of the Writer, so the passes that fformat makes over the tail add
    // to the same limit.
    long steps_ = 0;

    bool one(const Item& it) {
        if (++steps_ > MAX_STEPS) throw std::invalid_argument("format repeats too much");
        // Output ends here and not at the end of the record, so text before the unmatched
        // descriptor stays: "(I3,' m',I3)" with the single item 5 gives "  5 m".
        if (it.is_data() && exhausted()) return false;
        switch (it.kind) {
        case Item::Lit:
            out += it.text;
            return true;
        case Item::X:
            // Blanks count by their width, since a few wide X items under a repeat could otherwise
            // build a huge string in few steps.
            steps_ += it.w;
            out.append(static_cast<std::size_t>(it.w), ' ');
            return true;
        case Item::Slash:
            out += '\n';
            return true;
        case Item::Ignore:
            return true;
        case Item::Group:
            // A false from inside the group passes through each enclosing run() and stops the
            // whole output.
            return run(it.sub);
        default:
            break;
        }
        const FArg& a = args_[next_++];
        consumed_any = true;
        switch (it.kind) {
        case Item::I:
            if (a.kind != FArg::Real) out += fmt_i(a.i, it.w);
            // a real is truncated to an integer; one outside the 64-bit range
            // (or NaN) has no integer form and fills the field with asterisks
            else if (std::isfinite(a.x) && std::fabs(a.x) < 9.2e18) out += fmt_i(static_cast<long long>(a.x), it.w);
            else out += stars(it.w);
            break;
        case Item::F:
            out += fmt_f(real_of(a), it.w, it.d);
            break;
        case Item::E:
            out += fmt_e(real_of(a), it.w, it.d, it.e);
            break;
        case Item::L:
            out += fmt_l(a.kind == FArg::Logical ? a.b : a.i != 0, it.w);
            break;
        case Item::A: {
            std::string s = a.kind == FArg::Text ? a.s : std::string();
            // Without a width the text goes out whole. With A3, "abcde" is cut to "abc" and "ab"
            // is padded on the left to " ab".
            if (it.w < 0)
                out += s;
            else if (static_cast<int>(s.size()) >= it.w)
                out += s.substr(0, static_cast<std::size_t>(it.w));
            else
                out += std::string(static_cast<std::size_t>(it.w) - s.size(), ' ') + s;
            break;
        }
        default:
            break;
        }
        return true;
    }
};

}  // namespace

// Runs the format once, then repeats its tail while arguments remain. With "(I3,2(F5.1))" and five
// items, the first record takes three and the second restarts at 2(F5.1), repeat count included,
// for the other two.
std::string fformat(std::string_view fmt, const std::vector<FArg>& args) {
    std::vector<Item> items = Parser(fmt).parse();
    Writer wr(args);
    // Reversion point: the last top-level group, else the whole format.
    std::vector<Item> tail;
    // Searches backwards for a group at this level only; groups nested inside it are not
    // candidates. The tail also includes the items after the group.
    for (std::size_t k = items.size(); k-- > 0;) {
        if (items[k].kind == Item::Group) {
            tail.assign(items.begin() + static_cast<long>(k), items.end());
            break;
        }
    }
    if (tail.empty()) tail = items;
    bool more = wr.run(items);
    // Tested before the newline is added, so a format that uses up its arguments exactly leaves no
    // trailing newline.
    while (more && !wr.exhausted()) {
        wr.consumed_any = false;
        wr.out += '\n';
        more = wr.run(tail);
        // A pass that took no argument can never exhaust them, so repeating it would not bring the
        // loop to its normal end.
        if (!wr.consumed_any) break;  // a format without data descriptors
    }
    return wr.out;
}

std::string fformat(std::string_view fmt, std::initializer_list<FArg> args) {
    return fformat(fmt, std::vector<FArg>(args));
}

namespace {
// %G drops trailing zeros and a bare point, so ".0" is put back to mark a real: 2 becomes "2.0",
// and 1E+20 becomes "1.0E+20" with the insertion before the exponent.
std::string list_real(double v, bool single) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
    char buf[64];
    std::snprintf(buf, sizeof buf, single ? "%.7G" : "%.15G", v);
    std::string s(buf);
    if (s.find_first_of(".E") == std::string::npos) s += ".0";
    else if (s.find('.') == std::string::npos) s = s.substr(0, s.find('E')) + ".0" + s.substr(s.find('E'));
    return s;
}
}  // namespace

// An empty list still yields the one leading blank of a free-form record.
std::string listw(const std::vector<FArg>& args) {
    if (args.empty()) return std::string(1, ' ');
    std::string out;
    for (const FArg& a : args) {
        out += ' ';
        switch (a.kind) {
        case FArg::Int: out += std::to_string(a.i); break;
        case FArg::Real: out += list_real(a.x, a.single); break;
        case FArg::Text: out += a.s; break;
        case FArg::Logical: out += a.b ? "T" : "F"; break;
        }
    }
    return out;
}

std::string listw(std::initializer_list<FArg> args) { return listw(std::vector<FArg>(args)); }
