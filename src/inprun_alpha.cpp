#include "inprun_alpha.h"

#include "inprun_growth.h"

extern int g_fmt_alpha;

void inprunalpha(int& eof, int& iifn, int& id) { inprun_record(true, g_fmt_alpha, eof, iifn, id); }
