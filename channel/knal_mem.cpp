#include "knal_mem.h"

#include <stdlib.h>
#include <string.h>

#include <new>

void* umalloc(size_t size)
{
    void* p = malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* ucalloc(size_t count, size_t size)
{
    void* p = calloc(count ? count : 1, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* urealloc(void* pointer, size_t size)
{
    void* p = realloc(pointer, size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void ufree(void* pointer)
{
    if (pointer)
        free(pointer);
}

char* ustrdup(const char* text)
{
    if (!text)
        return nullptr;
    const size_t n = strlen(text) + 1;
    char* p = static_cast<char*>(umalloc(n));
    memcpy(p, text, n);
    return p;
}

void secure_memset(void* pointer, int value, size_t size)
{
    volatile unsigned char* p = static_cast<volatile unsigned char*>(pointer);
    while (size--)
        *p++ = static_cast<unsigned char>(value);
}

void ufree_wiped(void* pointer, size_t size, int value)
{
    if (!pointer)
        return;
    secure_memset(pointer, value, size);
    free(pointer);
}
