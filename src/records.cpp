// The single instances of the model records.
#include "records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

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

namespace {
constexpr std::size_t PIECE = 4096;
const unsigned char zero_piece[PIECE] = {};

bool all_zero(const unsigned char* p, std::size_t n) { return std::memcmp(p, zero_piece, n) == 0; }

// Copies only the pieces that differ: most of the fixed-size arrays are
// unchanged, and a page left alone is neither copied nor, in a forked copy of
// the process, duplicated.
void copy_changed(unsigned char* dst, const unsigned char* src, std::size_t size) {
    for (std::size_t off = 0; off < size; off += PIECE) {
        const std::size_t n = std::min(PIECE, size - off);
        if (std::memcmp(dst + off, src + off, n) != 0) std::memcpy(dst + off, src + off, n);
    }
}

// f(piece, length) for every piece of every record, in order. The records
// are plain values (numbers and fixed arrays), so their bytes are their
// state.
template <class F>
void for_each_piece(F&& f) {
    for_each_record([&](auto& r) {
        static_assert(std::is_trivially_copyable_v<std::decay_t<decltype(r)>>);
        auto* p = reinterpret_cast<unsigned char*>(&r);
        for (std::size_t off = 0; off < sizeof r; off += PIECE) f(p + off, std::min(PIECE, sizeof r - off));
    });
}

// The stored form: a map of the nonzero pieces (a byte each, padded to a
// whole piece), then the records' bytes, of which only the nonzero pieces
// are written and read. A piece zero in the records is never touched there,
// so in fresh mapped memory nothing maps it.
std::size_t map_bytes() {
    static const std::size_t n = [] {
        std::size_t pieces = 0;
        for_each_piece([&](const unsigned char*, std::size_t) { ++pieces; });
        return (pieces + PIECE - 1) / PIECE * PIECE;
    }();
    return n;
}
}  // namespace

std::size_t RecordsSnapshot::bytes() {
    std::size_t n = 0;
    for_each_record([&](const auto& r) { n += sizeof r; });
    return map_bytes() + n;
}

void RecordsSnapshot::store_to(unsigned char* dst) {
    unsigned char* map = dst;
    unsigned char* at = dst + map_bytes();
    std::size_t k = 0;
    for_each_piece([&](const unsigned char* p, std::size_t n) {
        const unsigned char nonzero = all_zero(p, n) ? 0 : 1;
        if (nonzero) copy_changed(at, p, n);
        if (map[k] != nonzero) map[k] = nonzero;
        ++k;
        at += n;
    });
}

void RecordsSnapshot::restore_from(const unsigned char* src) {
    const unsigned char* map = src;
    const unsigned char* at = src + map_bytes();
    std::size_t k = 0;
    for_each_piece([&](unsigned char* p, std::size_t n) {
        if (map[k++]) copy_changed(p, at, n);
        else if (!all_zero(p, n)) std::memset(p, 0, n);
        at += n;
    });
}

namespace {
// The records' page tables filled in one call before the first full read:
// many of their pages were never touched, and reading those one fault at a
// time costs more than a short run's search. Only a hint: a system without
// it reads them as before.
void populate_records() {
#if defined(__linux__) && defined(MADV_POPULATE_READ)
    static const bool done = [] {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for_each_record([&](const auto& r) {
            const auto b = reinterpret_cast<std::uintptr_t>(&r) / page * page;
            const auto e = reinterpret_cast<std::uintptr_t>(&r) + sizeof r;
            ::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_READ);
        });
        return true;
    }();
    (void)done;
#endif
}
}  // namespace

// The stored form in memory of its own, allocated zeroed (and so untouched)
// at the first save.
void RecordsSnapshot::save() {
    populate_records();
    if (!buf_) buf_.reset(static_cast<unsigned char*>(std::calloc(bytes(), 1)));
    if (!buf_) throw std::bad_alloc();
    store_to(buf_.get());
}

void RecordsSnapshot::restore() const { restore_from(buf_.get()); }
