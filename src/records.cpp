// The single instances of the model records.
#include "records.h"

#include <cstring>
#include <new>
#include <type_traits>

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
    for_each_record([](auto& r) { renew(r); });
}

// The records are plain values (numbers and fixed arrays), so their bytes
// are their state.
void RecordsSnapshot::save() {
    blobs_.clear();
    for_each_record([this](const auto& r) {
        static_assert(std::is_trivially_copyable_v<std::decay_t<decltype(r)>>);
        const auto* p = reinterpret_cast<const unsigned char*>(&r);
        blobs_.emplace_back(p, p + sizeof r);
    });
}

void RecordsSnapshot::restore() const {
    std::size_t k = 0;
    for_each_record([&](auto& r) { std::memcpy(static_cast<void*>(&r), blobs_.at(k++).data(), sizeof r); });
}
