#include "inprun_alpha.h"

#include "inprun_growth.h"

void inprunalpha(int& eof, int& iifn, int& id) {
    static int fmtcode = -1;  // format code of the file, read from its header line
    inprun_record(true, fmtcode, eof, iifn, id);
}
