/*
 * Reads alpha run records through the shared reader, remembering their format code.
 */
#include "inprun_alpha.h"

#include "inprun_growth.h"

void inprunalpha(int& eof, int& iifn, int& id) { inprun_record(true, fmt_alpha, eof, iifn, id); }
