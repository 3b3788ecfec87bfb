// Run records: conditions in laboratory units (L/min, mbar, %, K), per-section
// kappa, alpha, number concentration (cm-3) and dry diameter (nm, inline or
// from a dry-diameter file); converted to SI on reading. Lines that do not
// parse as a record are skipped silently.
#include "inprun_growth.h"

#include <algorithm>
#include <vector>

#include "console.h"
#include "listread.h"
#include "records.h"
#include "textfile.h"

int fmt_growth = -1;
int fmt_alpha = -1;

void reset_run_readers() { fmt_growth = fmt_alpha = -1; }

void inprungrowth(int& eof, int& iifn, int& id) { inprun_record(false, fmt_growth, eof, iifn, id); }

namespace {
void add_vector(std::vector<LTarget>& t, Array1<double, MAXSEC>& v, int n) {
    for (int k = 1; k <= std::min(n, MAXSEC); ++k) t.emplace_back(v(k));
}
}  // namespace

void inprun_record(bool alpha, int& fmtcode, int& eof, int iifn, int& id) {
    TextIn& f = unit_in(iifn);
    auto& fp = fldprops;
    auto& ad = aerparsd;
    eof = 0;
    std::string buf;
    for (;;) {
        LineStatus st = f.read_line(buf);
        if (st == LineStatus::End) {
            eof = 1;
            return;
        }
        if (st == LineStatus::NotText) continue;  // binary bytes: no run record
        if (st == LineStatus::Error) {
            conw({"IO error?"});
            conw({id, fp.qobs, fp.pobs, fp.ssobs, ad.nsec});
            std::string padded = buf + "  ";
            conw({padded.substr(0, padded.find("  ") + 1)});
            eof = 1;
            return;
        }
        if (fmtcode == -1) {  // the header line: format code after "**FMT="
            std::size_t p = buf.find("**FMT=");
            if (p == std::string::npos) {
                fmtcode = 1;
            } else {
                int code = 0;
                if (listread_str(buf.substr(p + 6), {code}) != ReadStatus::Ok)
                    stop_program("Read error in the run file header: an integer format code must follow **FMT=");
                fmtcode = std::max(code, 0);
            }
            continue;
        }
        if (fmtcode != 1) {
            conw({"Unknown input file format!"});
            stop_program();
        }

        // First parse: the fixed fields and the counts.
        int nka = 0, nal = 0, ndn = 0, ndp = 0;
        std::vector<LTarget> head{id, fp.qobs, fp.pobs, fp.ssobs, fp.sarobs, fp.tinobs, fp.tminobs, nka};
        if (!alpha) head.emplace_back(nal);
        head.emplace_back(ndn);
        head.emplace_back(ndp);
        if (listread_str(buf, head) != ReadStatus::Ok) continue;
        ad.nsec = std::max({nka, alpha ? 0 : nal, ndn, ndp});
        if (ad.nsec > MAXSEC) {
            conw({"*** MAX (# sections):", MAXSEC});
            stop_program();
        }
        const int nsec = ad.nsec;

        // Second parse: the whole record with its vectors.
        std::string diamfil;
        std::vector<LTarget> rec = head;
        add_vector(rec, ad.kappavec, nka);
        if (!alpha) add_vector(rec, ad.alphavec, nal);
        add_vector(rec, ad.ndry, ndn);
        if (ndp > 0) add_vector(rec, ad.dpdry, ndp);
        else rec.emplace_back(diamfil);
        if (alpha) {
            aerparsaq.ccno = -1;
            rec.emplace_back(aerparsaq.ccno);
            rec.emplace_back(aerparsaq.davgo);
            rec.emplace_back(aerparsaq.sigo);
        }
        if (listread_str(buf, rec) != ReadStatus::Ok) continue;
        bool convert = true;
        if (ndp <= 0) {
            ndp = nsec;
            convert = false;
        }

        modelio.kappak = ad.kappavec(1);
        if (!alpha) modelio.alphak = ad.alphavec(1);
        // A single value (or a short list) applies its first value to all sections.
        for (int i = 2; i <= nsec; ++i) {
            if (nsec > nka) ad.kappavec(i) = ad.kappavec(1);
            if (!alpha && nsec > nal) ad.alphavec(i) = ad.alphavec(1);
            if (nsec > ndn) ad.ndry(i) = ad.ndry(1);
            if (nsec > ndp) ad.dpdry(i) = ad.dpdry(1);
        }
        if (alpha) {
            aerparsaq.ccno *= 1e6;    // cm-3 -> m-3
            aerparsaq.davgo *= 1e-6;  // um -> m
            aerparsaq.sigo *= 1e-6;
        }

        // Dry diameters from a file named in the record.
        std::string padded = diamfil + "  ";
        std::size_t dbl = padded.find("  ");
        if (dbl > 0) {
            std::string name = trim_right(diamfil);
            std::string shown = upto_double_blank(diamfil);
            if (!file_exists(name)) {
                conw({(alpha ? "Droplet dry size file (" : "Dry particle diameter file (") + shown + ") not found!"});
                stop_program();
            }
            refuse_output_over(name, alpha ? "droplet dry size file" : "dry particle diameter file");
            TextIn df(name);
            std::vector<LTarget> dps;
            add_vector(dps, ad.dpdry, nsec);
            if (!df.is_open() || listread_file(df, dps) != ReadStatus::Ok) {
                conw({"Error reading dry particle diameter file (" + shown + ")!"});
                stop_program();
            }
            convert = true;
        }
        if (convert)
            for (int i = 1; i <= nsec; ++i) ad.dpdry(i) *= 1e-9;  // nm -> m

        ad.ntdry = 0;
        for (int i = 1; i <= nsec; ++i) {
            ad.ndry(i) *= 1e6;  // cm-3 -> m-3
            ad.ntdry += ad.ndry(i);
        }
        fp.qobs *= 1.0 / 60000.0;  // L/min -> m3/s
        fp.pobs *= 100.0;          // mbar -> Pa
        return;
    }
}
