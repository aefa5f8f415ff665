// Blocks of the request path (request records, their parameter blocks,
// frames and answer copies) from fixed pools, so that a request in steady
// state costs no heap allocation. Past a pool's limit, and for blocks larger
// than its class, the heap serves; VAPI_PoolFree takes either kind.
#pragma once

#include <cstddef>

// A zero-filled block of size bytes, or NULL when neither the pool nor the
// heap has one.
void* VAPI_PoolCalloc(std::size_t size);
// Returns a block of VAPI_PoolCalloc to its pool, or frees a heap block
// (from VAPI_PoolCalloc, malloc or calloc); NULL is ignored.
void VAPI_PoolFree(void* block);
// Whether block lies in one of the pools (for tests).
bool VAPI_PoolOwns(const void* block);
