// The keys of the alpha budget's inputs among the options: a leaf beside the
// options, which read them, below the budget, which refits with them.
#pragma once

#include "records.h"

// The budget's inputs, in the file's order: option key (shorter than the
// 8-column key field, the value follows the "="), the relative uncertainty
// it sets, the source name in PREFIX.alb, and the options echo.
struct BudgetInput {
    const char* key;
    double IoOpts1::*field;
    const char* source;
    const char* echo;
};
inline constexpr BudgetInput BUDGET_INPUTS[] = {
    {"SSERR=", &IoOpts1::sserr, "SS", " Relative uncertainty of the supersaturation (alpha budget):"},
    {"QERR=", &IoOpts1::qerr, "Q", " Relative uncertainty of the flow rate (alpha budget):"},
    {"PERR=", &IoOpts1::perr, "P", " Relative uncertainty of the pressure (alpha budget):"},
    {"DPERR=", &IoOpts1::dperr, "DP", " Relative uncertainty of the dry diameters (alpha budget):"},
    {"KAPERR=", &IoOpts1::kaperr, "KAPPA", " Relative uncertainty of kappa (alpha budget):"}};
// Whether any budget key other than DAVGERR= is on.
bool alpha_budget_wanted();
