// The body CRC (CRC-32/MPEG-2, most significant bit first) in its three
// forms, and the buffer the package is read through. UPDATE_CrcCalc takes
// the form that runs fastest here (timed once on a small sample); the others
// are here for tests and the benchmark, which compare every fast form with
// the one-lookup-per-byte table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/fd.h"

// The plain 256-entry table: one lookup per byte.
uint32_t PKG_CrcTable(const unsigned char *pData, size_t len, uint32_t ulValue);
// Eight bytes per step through eight tables; the portable path.
uint32_t PKG_CrcSlice8(const unsigned char *pData, size_t len, uint32_t ulValue);
// Carry-less multiply fold with Barrett reduction. Only call when
// PKG_CrcClmulAvailable() says so; elsewhere it falls back to slicing-by-8.
uint32_t PKG_CrcClmul(const unsigned char *pData, size_t len, uint32_t ulValue);
bool PKG_CrcClmulAvailable();
// The same fold on 256-bit registers (VPCLMULQDQ with AVX2); same rule.
uint32_t PKG_CrcVclmul(const unsigned char *pData, size_t len, uint32_t ulValue);
bool PKG_CrcVclmulAvailable();
// Name of the form UPDATE_CrcCalc uses here ("vpclmul", "pclmul" or "slice8").
const char *PKG_CrcPathName();

// A zero-filled block of PKG_IO_BLOCK-sized reads, aligned to the page: a
// read() into a buffer that starts off a page boundary runs markedly slower.
UniqueMalloc<unsigned char> PKG_AllocIoBuffer(size_t bytes);
