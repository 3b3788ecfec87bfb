// The single instances of the model records.
#include "records.h"

#include <new>

IoOpts1 io_opts1;
OpcProps opcprops;
OtherPars otherpars;
ModelIo modelio;
OdePars odepars;
AerParsD aerparsd;
AerParsAd aerparsad;
AerParsAq aerparsaq;
FldProps fldprops;
CGridV cgridv;

CProb1 cprob1;
CProb2 cprob2;
CGrid1 cgrid1;
CGrid2 cgrid2;
CVar1 cvar1;
CVar2 cvar2;
CCoef ccoef;
CProp cprop;
CRelx crelx;
CTerm cterm;
CTers1 cters1;
CTers2 cters2;
CSolv1 csolv1;
CSolv2 csolv2;
CPres cpres;
CGen cgen;
CdfOther cdf_other;
CPar cpar;
IconOpt iconopt;

namespace {
// Re-runs the default member initialisers in place: the large records must
// never be built as temporaries on the stack.
template <class T>
void renew(T& r) {
    r.~T();
    new (&r) T();
}
}  // namespace

void reset_records() {
    renew(io_opts1);
    renew(opcprops);
    renew(otherpars);
    renew(modelio);
    renew(odepars);
    renew(aerparsd);
    renew(aerparsad);
    renew(aerparsaq);
    renew(fldprops);
    renew(cgridv);
    renew(cprob1);
    renew(cprob2);
    renew(cgrid1);
    renew(cgrid2);
    renew(cvar1);
    renew(cvar2);
    renew(ccoef);
    renew(cprop);
    renew(crelx);
    renew(cterm);
    renew(cters1);
    renew(cters2);
    renew(csolv1);
    renew(csolv2);
    renew(cpres);
    renew(cgen);
    renew(cdf_other);
    renew(cpar);
    renew(iconopt);
}
