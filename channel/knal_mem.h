#pragma once
// Heap wrappers of the channel library. Every buffer the library hands out is
// allocated with these and released with ufree. A failed allocation throws
// std::bad_alloc instead of returning null.
#include <stddef.h>

void* umalloc(size_t size);
void* ucalloc(size_t count, size_t size);
void* urealloc(void* pointer, size_t size);
void ufree(void* pointer);
char* ustrdup(const char* text);

// Fills byte by byte through a volatile pointer so that the compiler cannot
// drop a wipe of memory that is about to be freed.
void secure_memset(void* pointer, int value, size_t size);
// Wipes size bytes with value and frees the block (null is ignored).
void ufree_wiped(void* pointer, size_t size, int value = 0);
